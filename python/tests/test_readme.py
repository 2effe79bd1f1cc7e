"""The blocks of python/README.md, in their order: the install block in a scratch folder, the
Python blocks as one program (twice: it must be able to run again) against shd-server."""

import os
import re
import shutil
import subprocess

from conftest import SOURCE, USERS, bare_library_copy, environment_without_shdcli

README = os.path.join(SOURCE, "python", "README.md")
SECTIONS = ["Installing", "Connecting", "Values", "Walking a tree", "Watching", "Errors"]


def blocks():
    """[(section title, language, code)] of the README's fenced blocks, in order."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    found = []
    for section in re.split(r"^## ", text, flags=re.M)[1:]:
        title = section.splitlines()[0].strip()
        for language, code in re.findall(r"^```(\w+)\n(.*?)^```$", section, flags=re.M | re.S):
            found.append((title, language, code))
    return found


def test_the_blocks_come_in_the_documented_order():
    assert [(title, language) for title, language, _ in blocks()] == \
        [("Installing", "sh")] + [(title, "python") for title in SECTIONS[1:]]


def test_the_install_block(scratch):
    [install] = [code for title, _, code in blocks() if title == "Installing"]
    shutil.copytree(os.path.join(SOURCE, "python"), str(scratch / "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info", "tests"))
    env = dict(environment_without_shdcli(), PATH="/usr/bin:/bin")  # Debian's python3, not another on PATH
    done = subprocess.run(["bash", "-euc", install], cwd=str(scratch), env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    import shdcli
    assert done.stdout.splitlines()[-1] == shdcli.__version__


def test_the_python_blocks_run_in_order_and_again(server, scratch):
    program = "\n".join(code for _, language, code in blocks() if language == "python")
    # The README speaks of the example server's port; the test's server has its own.
    program = program.replace("port=55000", "port=%d" % server.port)
    env = dict(environment_without_shdcli(), SHDCLI_LIBRARY=bare_library_copy(scratch), PYTHONIOENCODING="utf-8",
               PYTHONPATH=os.path.join(SOURCE, "python"))
    for _ in range(2):
        done = subprocess.run(["/usr/bin/python3", "-c", program], env=env, cwd=str(scratch), capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        address = "127.0.0.1:%d" % server.port
        assert done.stdout.splitlines() == [
            address,
            "42 True",
            "False False",
            "/plant ['line1'] ['speed', 'on', 'ratio', 'label']",
            "/plant/line1 [] ['rate']",
            "{'rate': 7}",
            "MODIFIED /plant/speed",
            "MODIFIED /plant/speed 44",
            "Error 103 (path not found) for /plant/missing at %s" % address,
            "103 PATH_NOT_FOUND /plant/missing",
            "index must be int, not float",
        ]
    assert USERS["alice"][0] == "alice-pw"  # the password the README's block names
