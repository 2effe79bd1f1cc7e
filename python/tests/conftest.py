"""Fixtures: shd-server on a free loopback port in a temporary data folder, and a private copy of
the built library with its own SHDCli.ini beside it, both made by the tests and removed after them.

Paths come from the environment that ctest sets (SHD_SERVER_FILE, SHD_LIBRARY_FILE), else from
build/ of the source tree.
"""

import os
import pathlib
import selectors
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "python"))

import shdcli  # noqa: E402

SERVER_FILE = os.path.abspath(os.environ.get("SHD_SERVER_FILE") or os.path.join(SOURCE, "build", "bin", "shd-server"))
LIBRARY_FILE = os.path.abspath(os.environ.get("SHD_LIBRARY_FILE")
                               or os.path.join(SOURCE, "build", "lib", "libSHDCli.so"))

USERS = {  # name: (password, groups, admin)
    "alice": ("alice-pw", "", True),
    "bob": ("bob-pw", "", False),
    "carol": ("carol-pw", "staff", False),
}

# Generous bound for anything a test waits for; never a fixed sleep.
WAIT_SECONDS = 30

# Runs shd-server with the parent-death signal set, so that a test process that is killed does
# not leave its server behind (the signal survives exec).
_LAUNCHER = ("import ctypes, os, signal, sys; "
             "ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM); "
             "os.execv(sys.argv[1], sys.argv[1:])")


def hash_password(password):
    # The password goes through standard input, and few iterations keep connects fast in tests.
    out = subprocess.run([SERVER_FILE, "--hash-password", "--iterations", "1000"], input=password + "\n",
                         capture_output=True, text=True, timeout=60, check=True).stdout
    line = out.strip().splitlines()[0]
    prefix = "password_hash = "
    assert line.startswith(prefix), out
    return line[len(prefix):]


class ServerProcess:
    """shd-server as a child process: settings in a fresh temporary folder, which is also its data
    folder and working directory; port 0 on 127.0.0.1, the port read from its first line."""

    def __init__(self, users=USERS, extra_lines=""):
        self.folder = tempfile.mkdtemp(prefix="shd-py-server-")
        self.process = None
        try:
            config = os.path.join(self.folder, "shd-server.ini")
            with open(config, "w") as out:
                out.write("[server]\nlisten_address = 127.0.0.1\nport = 0\ndata_folder = %s\n%s\n"
                          % (self.folder, extra_lines))
                for name, (password, groups, admin) in users.items():
                    out.write("[user %s]\npassword_hash = %s\n" % (name, hash_password(password)))
                    if groups:
                        out.write("groups = %s\n" % groups)
                    out.write("admin = %d\n" % (1 if admin else 0))
            self.process = subprocess.Popen([sys.executable, "-c", _LAUNCHER, SERVER_FILE, "--config", config],
                                            cwd=self.folder, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            line = self._first_line()
            if not line.startswith("listening on ") or ":" not in line:
                raise RuntimeError("shd-server did not start: %r" % line)
            self.port = int(line.rsplit(":", 1)[1])
        except BaseException:
            self.stop()
            raise

    def _first_line(self):
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        data = b""
        deadline = time.monotonic() + WAIT_SECONDS
        while b"\n" not in data and time.monotonic() < deadline:
            if not selector.select(timeout=0.5):
                if self.process.poll() is not None:
                    break
                continue
            chunk = os.read(self.process.stdout.fileno(), 256)
            if not chunk:
                break
            data += chunk
        selector.close()
        return data.split(b"\n", 1)[0].decode("utf-8", "replace")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Stops the server (SIGTERM, then SIGKILL after a bounded wait); True on a clean exit."""
        clean = False
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
            try:
                clean = self.process.wait(timeout=WAIT_SECONDS) == 0
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            if self.process.stdout is not None:
                self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return clean


def library_copy(port, extra_lines="", folder_tag="shd-py-lib-"):
    """A private copy of the built library with its own settings, loaded; returns (Library, folder).
    Every copy is a distinct file, so it is a distinct instance with its own threads."""
    folder = tempfile.mkdtemp(prefix=folder_tag)
    target = os.path.join(folder, "libSHDCli.so.1")
    shutil.copyfile(os.path.realpath(LIBRARY_FILE), target)
    with open(os.path.join(folder, "SHDCli.ini"), "w") as ini:
        ini.write("[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%d\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=0\n"
                  "CLI_KEEP_ALIVE=1\nTHREAD_WAITEND_NB_MS_TIMEOUT=3000\n%s\n" % (port, extra_lines))
    return shdcli.Library.load(target), folder


def bare_library_copy(folder):
    """A copy of the built library in folder with no settings file beside it (not loaded): started
    by a Client's connection keywords, it can only have its settings from them."""
    target = os.path.join(str(folder), "libSHDCli.so.1")
    shutil.copyfile(os.path.realpath(LIBRARY_FILE), target)
    return target


def environment_without_shdcli():
    """The environment of this process without the variables the package or the library read."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith("SHDCLI_") and k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}


@pytest.fixture(scope="session")
def server():
    process = ServerProcess()
    try:
        yield process
    finally:
        process.stop()


@pytest.fixture(scope="session")
def library(server):
    lib, folder = library_copy(server.port)
    try:
        yield lib
    finally:
        lib.close()
        shutil.rmtree(folder, ignore_errors=True)


def _client(library, name):
    client = shdcli.Client(name, USERS[name][0], library=library)
    try:
        yield client
    finally:
        client.disconnect()


@pytest.fixture
def alice(library):
    yield from _client(library, "alice")


@pytest.fixture
def bob(library):
    yield from _client(library, "bob")


@pytest.fixture
def area(alice):
    """A fresh directory under the root for one test, removed after it."""
    name = "t-" + uuid.uuid4().hex[:12]
    alice.create_dir("/", name)
    try:
        yield "/" + name
    finally:
        alice.delete_dir("/", name, force=True)


class Recorder:
    """A watch callback that records notifications and lets a test wait for them."""

    def __init__(self):
        self.events = []
        self.threads = set()
        self._condition = threading.Condition()

    def __call__(self, notification):
        with self._condition:
            self.events.append(notification)
            self.threads.add(threading.get_ident())
            self._condition.notify_all()

    def wait_for(self, predicate, timeout=WAIT_SECONDS):
        """Waits until predicate(events) holds; returns whether it did within the bound."""
        with self._condition:
            return self._condition.wait_for(lambda: predicate(list(self.events)), timeout=timeout)


@pytest.fixture
def scratch():
    """A temporary folder removed right after the test (library copies and installs are large)."""
    with tempfile.TemporaryDirectory(prefix="shd-py-") as folder:
        yield pathlib.Path(folder)


@pytest.fixture
def recorder():
    return Recorder()
