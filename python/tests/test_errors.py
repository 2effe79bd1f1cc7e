"""Results as exceptions: the library's own codes and the reference server's."""

import pickle

import pytest

import shdcli
from conftest import USERS


def test_server_results_carry_number_name_and_text(alice, area, server):
    with pytest.raises(shdcli.PathNotFoundError) as caught:
        alice.get(area + "/nowhere", "x")
    error = caught.value
    assert isinstance(error, shdcli.ShdcError)
    assert (error.result, error.name) == (103, "PATH_NOT_FOUND")
    assert error.text == "a directory of the path, or the named item, does not exist"
    assert error.function == "SHDC_GetValueByNameAsString_utf8"
    # The message names the path asked for and the server, not the C function.
    assert str(error) == "Error 103 (path not found) for %s/nowhere/x at 127.0.0.1:%d" % (area, server.port)
    assert (error.path, error.server) == (area + "/nowhere/x", "127.0.0.1:%d" % server.port)
    # Each failure has its class and number.
    alice.create_dir(area, "d")
    alice.set(area, "s", "x")
    cases = [
        (lambda: alice.create_dir(area, "d"), shdcli.AlreadyExistsError, 104),
        (lambda: alice.get_int(area, "s"), shdcli.WrongTypeError, 105),
        (lambda: alice.get_string(area, "missing"), shdcli.PathNotFoundError, 103),
        (lambda: alice.create_dir(area, "bad/name"), shdcli.ServerInvalidArgumentError, 108),
        (lambda: alice.delete_dir("/", area[1:]), shdcli.NotEmptyError, 109),
        (lambda: alice.value_info(area, 5), shdcli.IndexOutOfRangeError, 110),
        (lambda: alice.unwatch(12345), shdcli.RequestNotFoundError, 116),
    ]
    for call, cls, number in cases:
        with pytest.raises(cls) as caught:
            call()
        assert caught.value.result == number == shdcli.Result[caught.value.name]


def test_bad_login(library):
    with pytest.raises(shdcli.BadLoginError) as caught:
        shdcli.Client("alice", "wrong", library=library)
    assert caught.value.result == 102
    with pytest.raises(shdcli.BadLoginError):
        shdcli.Client("nobody", "x", library=library)


def test_library_results(library, alice):
    # 2: refused by the library before anything is sent (an empty name).
    with pytest.raises(shdcli.InvalidArgumentError) as caught:
        alice.create_dir("/", "")
    assert (caught.value.result, caught.value.name) == (2, "INVALID_ARGUMENT")
    with pytest.raises(shdcli.InvalidArgumentError):
        shdcli.Client("", "x", library=library)
    # 6: a caller ID the library does not know (after disconnect).
    client = shdcli.Client("bob", USERS["bob"][0], library=library)
    assert client.connected
    client.disconnect()
    assert not client.connected
    with pytest.raises(shdcli.UnknownCallerError) as caught:
        client.get("/", "x")
    assert caught.value.result == 6


def test_admin_results(library, server):
    with pytest.raises(shdcli.NotAdministratorError):
        shdcli.adm_dump("bob", USERS["bob"][0], "x.xml", library=library)
    with pytest.raises(shdcli.BadLoginError):
        shdcli.adm_dump("alice", "wrong", "x.xml", library=library)
    with pytest.raises(shdcli.RefusedParameterError):
        shdcli.adm_dump("alice", USERS["alice"][0], "../x.xml", library=library)
    shdcli.adm_dump("alice", USERS["alice"][0], "whole.xml", library=library)
    with open(server.folder + "/whole.xml") as dump:
        assert "<directory" in dump.read()


def test_codes_without_a_name_and_pickling():
    error = shdcli.ShdcError.for_result(250, "SHDC_X")
    assert type(error) is shdcli.ShdcError
    assert (error.result, error.name) == (250, "RESULT_250")
    assert shdcli.result_text(7) == "buffer too small"
    again = pickle.loads(pickle.dumps(shdcli.ShdcError.for_result(103, "SHDC_Y")))
    assert type(again) is shdcli.PathNotFoundError and again.function == "SHDC_Y"
    # Every documented result has its own class.
    for code in list(range(1, 8)) + [101, 102, 103, 104, 105, 106] + list(range(108, 119)):
        cls = type(shdcli.ShdcError.for_result(code))
        assert cls is not shdcli.ShdcError and cls.__name__.endswith("Error")


def test_dropped_client_disconnects(library):
    import gc
    client = shdcli.Client("bob", USERS["bob"][0], library=library)
    caller_id = client.caller_id
    assert library.IsConnected(caller_id) == 1
    del client
    gc.collect()
    assert library.IsConnected(caller_id) == 0
