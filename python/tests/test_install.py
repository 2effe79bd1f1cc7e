"""The installed package finds the installed library by itself."""

import glob
import os
import subprocess
import sys

import pytest

from conftest import SOURCE

BINARY_DIR = os.environ.get("SHD_BINARY_DIR") or os.path.join(SOURCE, "build")
CMAKE = os.environ.get("SHD_CMAKE") or "cmake"


def test_installed_package_loads_the_installed_library(server, scratch):
    if not os.path.exists(os.path.join(BINARY_DIR, "cmake_install.cmake")):
        pytest.skip("no configured build tree at %s" % BINARY_DIR)
    prefix = scratch / "prefix"
    done = subprocess.run([CMAKE, "--install", BINARY_DIR, "--prefix", str(prefix)], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    [package] = glob.glob(str(prefix / "lib" / "python3*" / "dist-packages" / "shdcli"))
    [library] = glob.glob(str(prefix / "lib*" / "**" / "libSHDCli.so.1"), recursive=True)
    source = os.path.join(SOURCE, "python", "shdcli")
    shipped = {n for n in os.listdir(source) if n.endswith(".py") or n == "py.typed"}
    assert set(os.listdir(package)) == shipped | {"_installed.py"}
    with open(os.path.join(os.path.dirname(library), "SHDCli.ini"), "w") as ini:
        ini.write("[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%d\nWITH_SSL=0\nCLI_PORT=0\n" % server.port)
    env = {k: v for k, v in os.environ.items() if k not in ("SHDCLI_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = os.path.dirname(package)
    code = ("import shdcli, os\n"
            "print(os.path.dirname(shdcli.__file__))\n"
            "with shdcli.Client('bob', 'bob-pw') as c:\n"
            "    print(os.path.realpath(c.library.path))\n")
    run = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(scratch), capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [package, os.path.realpath(library)]
