"""Arguments are checked before any call: the right exception, and nothing sent or changed."""

import pytest

import shdcli
from shdcli import MemberType, ValueType
from conftest import Recorder, USERS

MIB = 1024 * 1024

# (call on a Client and the test's directory, exception). Each is refused before the library is
# called, so the directory stays as it was.
BAD_CALLS = [
    ("float index", lambda c, a: c.subdir(a, 1.0), TypeError),
    ("float index of a value", lambda c, a: c.value_info(a, 0.0), TypeError),
    ("bool index", lambda c, a: c.subdir(a, True), TypeError),
    ("None index", lambda c, a: c.subdir(a, None), TypeError),
    ("index below 0", lambda c, a: c.subdir(a, -1), ValueError),
    ("index above 32 bits", lambda c, a: c.value_info(a, 2 ** 32), ValueError),
    ("request ID above 32 bits", lambda c, a: c.unwatch(2 ** 40 + 5), ValueError),
    ("float request ID", lambda c, a: c.unwatch(5.0), TypeError),
    ("None path", lambda c, a: c.get(None, "x"), TypeError),
    ("None name", lambda c, a: c.set(a, None, 1), TypeError),
    ("None value", lambda c, a: c.set(a, "x", None), TypeError),
    ("None parent of a directory", lambda c, a: c.create_dir(None, "x"), TypeError),
    ("None section", lambda c, a: c.watch(None, print), TypeError),
    ("int as name", lambda c, a: c.set(a, 5, 1), TypeError),
    ("list as value", lambda c, a: c.set(a, "x", [1]), TypeError),
    ("integer above 32 bits", lambda c, a: c.set(a, "x", 2 ** 40 + 5), OverflowError),
    ("integer above 32 bits is a ValueError too", lambda c, a: c.set(a, "x", 2 ** 31), ValueError),
    ("integer below 32 bits", lambda c, a: c.set_int(a, "x", -(2 ** 31) - 1), OverflowError),
    ("float to set_int", lambda c, a: c.set_int(a, "x", 1.5), TypeError),
    ("str to set_float", lambda c, a: c.set_float(a, "x", "1.5"), TypeError),
    ("int to set_bool", lambda c, a: c.set_bool(a, "x", 1), TypeError),
    ("unknown type number", lambda c, a: c.create_value(a, "x", 7), ValueError),
    ("type UNKNOWN", lambda c, a: c.create_value(a, "x", ValueType.UNKNOWN), ValueError),
    ("type as text", lambda c, a: c.create_value(a, "x", "string"), TypeError),
    ("unknown type of a text form", lambda c, a: c.set_text(a, "x", "1", 9), ValueError),
    ("unknown member type", lambda c, a: c.set_rights(a, "bob", 5, "------"), ValueError),
    ("NUL in a name", lambda c, a: c.set(a, "x\0y", 1), ValueError),
    ("64 MiB value", lambda c, a: c.set(a, "x", "v" * (64 * MIB)), ValueError),
    ("64 MiB bytes value", lambda c, a: c.set(a, "x", b"v" * (64 * MIB)), ValueError),
    ("64 MiB text form", lambda c, a: c.set_text(a, "x", "v" * (64 * MIB), ValueType.STRING), ValueError),
    ("negative watch timeout", lambda c, a: c.watch(a, timeout=-1), ValueError),
    ("callback that is not callable", lambda c, a: c.watch(a, "print"), TypeError),
]


@pytest.mark.parametrize("call, error", [row[1:] for row in BAD_CALLS], ids=[row[0] for row in BAD_CALLS])
def test_bad_arguments_are_refused_before_any_call(alice, area, call, error):
    with pytest.raises(error):
        call(alice, area)
    assert alice.list_values(area) == [] and alice.list_subdirs(area) == []


def test_the_largest_value_is_taken(alice, area):
    # The bound is the registry's largest value, not below it (the server must take this one).
    # A 16 MiB request is above shd-server's default request limit, so this asks for less: the
    # check must not refuse what fits.
    alice.set(area, "big", "v" * (2 * MIB))
    assert alice.get_string(area, "big") == "v" * (2 * MIB)
    assert shdcli.MAX_VALUE_BYTES == 16 * MIB
    with pytest.raises(ValueError):
        alice.set(area, "x", "v" * (shdcli.MAX_VALUE_BYTES + 1))
    alice.set(area, "wide", "\u00e9" * (MIB // 2))  # counted in UTF-8 bytes: 1 MiB


def test_unwatch_above_32_bits_removes_nothing(alice, area):
    # 2**32 + ID would be the same request once cut to 32 bits.
    recorder = Recorder()
    watch = alice.watch(area, recorder)
    with pytest.raises(ValueError):
        alice.unwatch(2 ** 32 + watch.request_id)
    alice.set(area, "still", 1)
    assert recorder.wait_for(lambda events: len(events) >= 1)
    watch.remove()


def test_types_as_enum_members_or_their_numbers(alice, area):
    alice.create_value(area, "by-member", ValueType.FLOAT)
    alice.create_value(area, "by-number", 2)
    assert alice.get_type(area, "by-member") is ValueType.FLOAT
    assert alice.get_type(area, "by-number") is ValueType.INTEGER
    alice.set_rights(area + "/by-number", "bob", 0, "r-----")
    alice.set_rights(area + "/by-number", "staff", MemberType.GROUP, "r-----")


# (keywords, exception): checked before the library is loaded.
BAD_KEYWORDS = [
    (dict(port=0), ValueError),
    (dict(port=65536), ValueError),
    (dict(port="55000"), TypeError),
    (dict(port=55000.0), TypeError),
    (dict(host=""), ValueError),
    (dict(host="a\nSRV_PORT=1"), ValueError),
    (dict(host=" padded"), ValueError),
    (dict(host="h" * 255), ValueError),
    (dict(host=5), TypeError),
    (dict(tls="yes"), TypeError),
    (dict(tls=1), TypeError),
    (dict(timeout=-1), ValueError),
    (dict(timeout=float("nan")), ValueError),
    (dict(timeout=2 ** 31), ValueError),
    (dict(timeout="10"), TypeError),
    (dict(compression=10), ValueError),
    (dict(compression=True), TypeError),
    (dict(ca_file="/x\n"), ValueError),
    (dict(options={"SRV_ADDR": "x"}), ValueError),
    (dict(options={"NO_SUCH_KEY": 1}), ValueError),
    (dict(options={"CLI_RETRY": -1}), ValueError),
    (dict(options={"LOG": [1]}), TypeError),
]


@pytest.mark.parametrize("keywords, error", BAD_KEYWORDS, ids=[repr(k) for k, _ in BAD_KEYWORDS])
def test_bad_connection_keywords(keywords, error, scratch):
    missing = scratch / "not-loaded" / "libSHDCli.so.1"  # never reached
    with pytest.raises(error):
        shdcli.Client("bob", USERS["bob"][0], library=missing, **keywords)


@pytest.mark.parametrize("login, password", [(None, "pw"), ("bob", None), (5, "pw"), ("bob", b"pw")])
def test_login_and_password_must_be_texts(monkeypatch, library, login, password):
    monkeypatch.delenv("SHDCLI_LOGIN", raising=False)
    monkeypatch.delenv("SHDCLI_PASSWORD", raising=False)
    with pytest.raises(TypeError):
        shdcli.Client(login, password, library=library)
