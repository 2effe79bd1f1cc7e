"""Connection keywords: the private settings file, the once-per-process rule, the password."""

import os
import stat

import pytest

import shdcli
from shdcli import _settings
from conftest import USERS, bare_library_copy


@pytest.fixture
def written(monkeypatch):
    """Records each private settings file (its text and mode) as it is removed."""
    files = []
    remove = _settings.Settings.remove_private_file

    def record(path):
        with open(path, encoding="utf-8") as ini:
            files.append((ini.read(), stat.S_IMODE(os.stat(path).st_mode),
                          stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)))
        remove(path)
        assert not os.path.exists(path)

    monkeypatch.setattr(_settings.Settings, "remove_private_file", staticmethod(record))
    return files


def test_keywords_start_the_library_with_a_private_file(server, scratch, written, monkeypatch):
    monkeypatch.setenv("SHDCLI_INI", str(scratch / "elsewhere.ini"))  # must not be read
    monkeypatch.setenv("SHDCLI_PASSWORD", USERS["alice"][0])
    copy = bare_library_copy(scratch)
    keywords = dict(host="127.0.0.1", port=server.port, tls=False, timeout=2.5, compression=0,
                    options={"CLI_PORT": 0, "LOG": False})
    with shdcli.Client("alice", library=copy, **keywords) as client:  # password from the variable
        assert client.server == "127.0.0.1:%d" % server.port
        client.set("/", "by-keywords", 1)
        assert client.get("/", "by-keywords") == 1
        with pytest.raises(shdcli.PathNotFoundError) as caught:
            client.get("/nowhere", "x")
        assert caught.value.server == client.server
        # Same keywords, or none: the same library.
        with shdcli.Client("bob", USERS["bob"][0], library=copy, **keywords) as same, \
                shdcli.Client("bob", USERS["bob"][0], library=copy) as plain:
            assert same.library is plain.library is client.library
            assert "bob-pw" not in repr(same) and "bob-pw" not in repr(same.__dict__)
        # Other keywords: refused before connecting, naming both.
        with pytest.raises(shdcli.SettingsConflictError) as conflict:
            shdcli.Client("bob", USERS["bob"][0], library=copy, host="127.0.0.1", port=server.port + 1)
        assert "SRV_PORT=%d" % server.port in str(conflict.value)
        assert "SRV_PORT=%d" % (server.port + 1) in str(conflict.value)
        client.delete_value("/", "by-keywords")
    # The variable is as it was; the file was made only for the start, readable by its owner only,
    # and holds the settings but no password.
    assert os.environ["SHDCLI_INI"] == str(scratch / "elsewhere.ini")
    [(text, mode, folder_mode)] = written
    assert mode == 0o600 and folder_mode == 0o700
    assert text.splitlines() == ["[SHDCli]", "CLI_PORT=0", "COMPRESSION_LEVEL=0", "LOG=0",
                                 "SRV_ADDR=127.0.0.1", "SRV_PORT=%d" % server.port, "SRV_TO=3", "WITH_SSL=0"]
    assert "alice-pw" not in text


def test_a_library_with_its_own_settings_refuses_keywords(library, server):
    # The session's library read the SHDCli.ini beside it.
    with pytest.raises(shdcli.SettingsConflictError) as caught:
        shdcli.Client("bob", USERS["bob"][0], library=library, host="127.0.0.1", port=server.port)
    assert "its own settings file" in str(caught.value)
    assert library.server_address == "127.0.0.1:%d" % server.port


def test_the_default_server_is_the_librarys(scratch, written):
    # Keywords left out keep the library's defaults: only the port here, so the address is
    # 127.0.0.1, and no server listens there on a port nothing has bound.
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
    copy = bare_library_copy(scratch)
    with pytest.raises(shdcli.CommunicationFailureError) as caught:
        shdcli.Client("bob", "x", library=copy, port=free, tls=False, timeout=5)
    assert str(caught.value) == "Error 4 (communication failure) at 127.0.0.1:%d" % free
    assert written[0][0].splitlines() == ["[SHDCli]", "SRV_PORT=%d" % free, "SRV_TO=5", "WITH_SSL=0"]
