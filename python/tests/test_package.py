"""The package as a user installs it: a virtual environment, pip from the source tree (offline),
the examples run from there against shd-server; the wheel; one version everywhere."""

import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

import shdcli
from conftest import SOURCE, USERS, bare_library_copy, environment_without_shdcli

PYTHON = "/usr/bin/python3"  # Debian's, whose setuptools builds the package
PACKAGE = os.path.join(SOURCE, "python")
EXAMPLES = ["basic.py", "watch_iterator.py", "export_import_xml.py"]


def _tree_copy(target):
    """The package's part of the source tree (pip and the build write into the folder they build)."""
    shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info",
                                                                   "tests"))
    return target


def _run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    assert done.returncode == 0, "%s\n%s\n%s" % (command, done.stdout, done.stderr)
    return done.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    folder = tmp_path_factory.mktemp("venv")
    source = _tree_copy(folder / "python")
    env = environment_without_shdcli()
    _run([PYTHON, "-m", "venv", "--system-site-packages", str(folder / "venv")], env=env)
    _run([str(folder / "venv" / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)],
         env=env, cwd=str(folder))
    try:
        yield folder / "venv"
    finally:
        shutil.rmtree(str(folder), ignore_errors=True)


def test_examples_run_from_a_virtual_environment(venv, server, scratch):
    python = str(venv / "bin" / "python")
    env = dict(environment_without_shdcli(), SHDCLI_LIBRARY=bare_library_copy(scratch),
               SHDCLI_LOGIN="alice", SHDCLI_PASSWORD=USERS["alice"][0], PYTHONIOENCODING="utf-8")
    # The package imported is the one pip put into the environment, not the source tree's.
    where = _run([python, "-c", "import shdcli; print(shdcli.__file__)"], env=env, cwd=str(scratch))
    assert where.strip().startswith(str(venv)), where
    outputs = {}
    for example in EXAMPLES:
        for _ in range(2):  # each may run again
            outputs[example] = _run([python, os.path.join(PACKAGE, "examples", example), "--port", str(server.port)],
                                    env=env, cwd=str(scratch))
    assert "speed = 42" in outputs["basic.py"] and "exists: True False" in outputs["basic.py"]
    assert "/example ['line1'] ['speed', 'running', 'ratio']" in outputs["basic.py"]
    assert outputs["watch_iterator.py"].splitlines() == ["CREATED /watched/counter", "MODIFIED /watched/counter",
                                                         "MODIFIED /watched/counter"]
    assert outputs["export_import_xml.py"].splitlines() == ["imported: {'mode': 'auto', 'level': 3}",
                                                            "reloaded: {'mode': 'auto', 'level': 3}"]


def test_the_wheel_holds_the_typed_package(scratch):
    source = _tree_copy(scratch / "python")
    _run([PYTHON, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(scratch / "dist"), str(source)],
         env=environment_without_shdcli(), cwd=str(scratch))
    [wheel] = os.listdir(str(scratch / "dist"))
    assert wheel == "shdcli-%s-py3-none-any.whl" % shdcli.__version__
    with zipfile.ZipFile(str(scratch / "dist" / wheel)) as archive:
        names = set(archive.namelist())
    package = {n for n in names if n.startswith("shdcli/")}
    expected = {"shdcli/" + n for n in os.listdir(os.path.join(PACKAGE, "shdcli"))
                if n.endswith(".py") or n == "py.typed"}
    assert package == expected and "shdcli/py.typed" in package


def test_one_version_everywhere():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as cmake:
        project = re.search(r"project\(SHDCli VERSION (\d+\.\d+\.\d+)", cmake.read()).group(1)
    with open(os.path.join(PACKAGE, "pyproject.toml"), encoding="utf-8") as pyproject:
        declared = re.search(r'^version = "([^"]+)"$', pyproject.read(), re.M).group(1)
    assert shdcli.__version__ == declared == project
    assert sys.version_info >= (3, 9)
