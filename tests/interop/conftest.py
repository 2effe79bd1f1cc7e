"""Fixtures of the interoperability tests: shd-server (plain and TLS) from the Python package's
test fixtures, a throw-away certificate authority, and free loopback ports."""

import importlib.util
import os
import random
import socket
import subprocess
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

_spec = importlib.util.spec_from_file_location("shd_python_fixtures", os.path.join(SOURCE, "python", "tests",
                                                                                   "conftest.py"))
fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fixtures)

ServerProcess = fixtures.ServerProcess
LIBRARY_FILE = fixtures.LIBRARY_FILE
WAIT_SECONDS = fixtures.WAIT_SECONDS


def free_port():
    """A loopback port that is free now and below the kernel's ephemeral range, so that no
    outgoing connection of a test running beside this one takes it before the library binds it
    (the library's listener would then move on to the next port)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_start = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_start = 32768
    candidates = list(range(10000, max(10001, ephemeral_start)))
    random.shuffle(candidates)
    for port in candidates:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def make_pki(folder, password):
    """A CA and a server certificate for 127.0.0.1 in one PEM with the encrypted key (the form
    shd-server reads); returns (ca file, server pem, password file)."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=interop test CA", "-addext", "basicConstraints=critical,CA:TRUE")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
        "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.crt", "-days", "2", "-extfile", "ext.cnf")
    run("pkey", "-in", "server.key", "-aes256", "-passout", "pass:" + password, "-out", "server.enc.key")
    pem = os.path.join(folder, "server.pem")
    with open(pem, "w") as out:
        out.write(open(os.path.join(folder, "server.enc.key")).read() + open(os.path.join(folder,
                                                                                           "server.crt")).read())
    password_file = os.path.join(folder, "key-password")
    with open(password_file, "w") as out:
        out.write(password + "\n")
    return os.path.join(folder, "ca.pem"), pem, password_file


@pytest.fixture
def session_steps():
    """What the generated clients' sessions (gsoap_session.cpp, php_session.php) print, step by
    step: each step's name and its result or value."""
    return {
        "connect": "0",
        "set-int": "0", "get-int": "-42",
        "set-float": "0", "get-float": "0.25",
        "set-bool": "0", "get-bool": "true",
        "set-string": "0", "get-string": "same",
        "wrong-password": "102",
        "missing": "103",
        "disconnect": "0",
    }


@pytest.fixture
def server():
    s = ServerProcess()
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def tls_server():
    folder = tempfile.mkdtemp(prefix="shd-interop-pki-")
    ca, pem, password_file = make_pki(folder, "interop-pw")
    s = ServerProcess(extra_lines="tls_pem_file = %s\ntls_key_password_file = %s\n" % (pem, password_file))
    try:
        s.ca_file = ca
        yield s
    finally:
        s.stop()
        subprocess.run(["rm", "-rf", folder], check=False)


def library_listening_on(server_port, listener_port):
    """A private copy of the built library whose notification listener is on a known port (plain
    HTTP), loaded through the Python package; returns (Library, folder)."""
    import shutil
    folder = tempfile.mkdtemp(prefix="shd-interop-lib-")
    target = os.path.join(folder, "libSHDCli.so.1")
    shutil.copyfile(os.path.realpath(LIBRARY_FILE), target)
    with open(os.path.join(folder, "SHDCli.ini"), "w") as ini:
        ini.write("[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%d\nWITH_SSL=0\nCOMPRESSION_LEVEL=0\nCLI_PORT=%d\n"
                  "THREAD_WAITEND_NB_MS_TIMEOUT=3000\n" % (server_port, listener_port))
    return fixtures.shdcli.Library.load(target), folder


Recorder = fixtures.Recorder
