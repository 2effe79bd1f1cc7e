"""Finding and loading the library, versions, the UTF-16 helpers, and what follows a server reset."""

import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

import shdcli
from shdcli import _text
from conftest import LIBRARY_FILE, SOURCE, USERS, ServerProcess, library_copy


def test_versions(library):
    lib_version, server_version = shdcli.versions(library)
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", lib_version) and lib_version != "0.0.0.0"
    assert server_version != ""


def test_missing_library_names_where_it_looked(scratch):
    with pytest.raises(shdcli.LibraryNotFoundError) as caught:
        shdcli.Library.load(scratch / "libSHDCli.so.1")
    assert "libSHDCli.so.1" in str(caught.value) and "SHDCLI_LIBRARY" in str(caught.value)


def test_same_file_is_one_library(library):
    assert shdcli.Library.load(library.path) is library
    assert shdcli.Library.load(library) is library


def _run(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_found_through_the_environment_and_the_loader(server, scratch):
    # A fresh process, so that the library is looked for from scratch.
    folder = scratch / "lib"
    folder.mkdir()
    shutil.copyfile(os.path.realpath(LIBRARY_FILE), folder / "libSHDCli.so.1")
    (folder / "SHDCli.ini").write_text("[SHDCli]\nSRV_ADDR=127.0.0.1\nSRV_PORT=%d\nWITH_SSL=0\nCLI_PORT=0\n"
                                       % server.port)
    code = ("import shdcli\n"
            "with shdcli.Client('alice', 'alice-pw') as c:\n"
            "    print(c.library.path, c.value_exists('/', 'nothing-here'))\n")
    base = {k: v for k, v in os.environ.items() if k not in ("SHDCLI_LIBRARY", "LD_LIBRARY_PATH")}
    base["PYTHONPATH"] = os.path.join(SOURCE, "python")
    by_variable = _run(code, dict(base, SHDCLI_LIBRARY=str(folder / "libSHDCli.so.1")))
    assert by_variable.returncode == 0, by_variable.stderr
    assert by_variable.stdout.split()[0] == str(folder / "libSHDCli.so.1")
    by_loader = _run(code, dict(base, LD_LIBRARY_PATH=str(folder)))
    assert by_loader.returncode == 0, by_loader.stderr
    assert by_loader.stdout.split()[0] == "libSHDCli.so.1"
    # Without either, and with no library in the loader's folders, loading fails with a clear error.
    probe = _run("import ctypes\ntry:\n    ctypes.CDLL('libSHDCli.so.1')\nexcept OSError:\n    print('absent')\n", base)
    if probe.stdout.strip() == "absent":
        nowhere = _run(code, base)
        assert nowhere.returncode != 0 and "LibraryNotFoundError" in nowhere.stderr


@pytest.fixture
def own_server():
    process = ServerProcess()
    lib, folder = library_copy(process.port)
    try:
        yield process, lib
    finally:
        lib.close()
        process.stop()
        shutil.rmtree(folder, ignore_errors=True)


def test_after_a_server_reset_connect_again(own_server):
    _, lib = own_server
    client = shdcli.Client("bob", USERS["bob"][0], library=lib)
    client.set("/", "kept", 1)
    shdcli.adm_restart("alice", USERS["alice"][0], library=lib)
    # The server forgot the connection; the library still holds it as connected.
    with pytest.raises(shdcli.NotAuthenticatedError) as caught:
        client.get("/", "kept")
    assert caught.value.result == 101 and "connect again" in caught.value.text
    assert client.connected
    client.disconnect()  # the server no longer knows it: nothing to report
    assert not client.connected
    with shdcli.Client("bob", USERS["bob"][0], library=lib) as again:
        assert again.get("/", "kept") == 1


def test_closed_library_answers_not_available(own_server):
    _, lib = own_server
    lib.close()
    with pytest.raises(shdcli.NotAvailableError):
        shdcli.Client("bob", USERS["bob"][0], library=lib)


@pytest.mark.parametrize("text, units", [
    ("", [0]),
    ("a\u00e9", [0x61, 0xE9, 0]),
    ("\u20ac\U0001F600", [0x20AC, 0xD83D, 0xDE00, 0]),
    ("\U0010FFFF", [0xDBFF, 0xDFFF, 0]),
])
def test_utf16_units(text, units):
    wide = _text.to_wide(text)
    assert isinstance(wide, ctypes.Array) and wide._type_ is ctypes.c_uint16
    assert list(wide) == units
    buffer = _text.wide_buffer(8)
    for i, unit in enumerate(units):
        buffer[i] = unit
    assert _text.from_wide(buffer) == text
    assert _text.wide_length(buffer) == len(units) - 1


def test_utf16_refuses_what_it_cannot_carry():
    with pytest.raises(ValueError):
        _text.to_wide("a\0b")
    with pytest.raises(UnicodeEncodeError):
        _text.to_wide("\udc80")
    # A unit 0x0100 holds a zero byte; it must not end the text.
    buffer = _text.wide_buffer(4)
    buffer[0], buffer[1] = 0x0100, 0x4100
    assert _text.from_wide(buffer) == "\u0100\u4100"



def _public_functions():
    import inspect
    import shdcli.aio
    for module in (shdcli, shdcli.aio):
        for name in module.__all__:
            item = getattr(module, name)
            if inspect.isfunction(item):
                yield "%s.%s" % (module.__name__, name), item
            elif inspect.isclass(item) and item.__module__.startswith("shdcli"):
                yield "%s.%s" % (module.__name__, name), item
                for member, function in vars(item).items():
                    if not member.startswith("_") and (inspect.isfunction(function) or isinstance(function, property)):
                        yield "%s.%s.%s" % (module.__name__, name, member), function


def test_every_public_name_is_documented():
    # Every public function, class, method and property has a docstring, in one style: a sentence.
    undocumented = [name for name, item in _public_functions()
                    if not (item.__doc__ or "").strip() or not item.__doc__.strip()[0].isupper()]
    assert undocumented == []
    import shdcli.errors
    assert set(shdcli.errors.__all__) <= set(shdcli.__all__)
