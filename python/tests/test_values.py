"""Values of every type through the typed setters and getters, against shd-server."""

import math

import pytest

import shdcli
from shdcli import ValueType

# (value set, type stored, value read back by the typed getter; by get() when it differs)
ROUND_TRIPS = [
    ("plain", ValueType.STRING, "plain"),
    ("", ValueType.STRING, ""),
    ("caf\u00e9 \u20ac \u00fc\u00df", ValueType.STRING, "caf\u00e9 \u20ac \u00fc\u00df"),
    ("smile \U0001F600 and \U00010348", ValueType.STRING, "smile \U0001F600 and \U00010348"),
    ("a<b>&\"c' \t\r\n", ValueType.STRING, "a<b>&\"c' \t\r\n"),
    (0, ValueType.INTEGER, 0),
    (-2147483648, ValueType.INTEGER, -2147483648),
    (2147483647, ValueType.INTEGER, 2147483647),
    (0.1, ValueType.FLOAT, 0.1),
    (-1e-320, ValueType.FLOAT, -1e-320),
    (1.7976931348623157e308, ValueType.FLOAT, 1.7976931348623157e308),
    (float("inf"), ValueType.FLOAT, float("inf")),
    (float("-inf"), ValueType.FLOAT, float("-inf")),
    (True, ValueType.BOOLEAN, True),
    (False, ValueType.BOOLEAN, False),
    (b"utf-8 bytes \xc3\xa9", ValueType.STRING, b"utf-8 bytes \xc3\xa9", "utf-8 bytes \u00e9"),
]


@pytest.mark.parametrize("row", ROUND_TRIPS, ids=[repr(r[0])[:30] for r in ROUND_TRIPS])
def test_round_trip_by_python_type(alice, area, row):
    value, stored, expected = row[:3]
    by_get = row[3] if len(row) > 3 else expected
    alice.set(area, "v", value)
    assert alice.get_type(area, "v") == stored
    typed = {ValueType.STRING: alice.get_bytes if isinstance(expected, bytes) else alice.get_string,
             ValueType.INTEGER: alice.get_int, ValueType.FLOAT: alice.get_float,
             ValueType.BOOLEAN: alice.get_bool}[stored]
    for read, wanted in ((typed(area, "v"), expected), (alice.get(area, "v"), by_get)):
        assert type(read) is type(wanted)
        assert read == wanted
        if isinstance(wanted, float):
            assert math.copysign(1, read) == math.copysign(1, wanted)


def test_bool_is_not_stored_as_integer(alice, area):
    # bool is a subclass of int in Python; it must still become a boolean value.
    alice.set(area, "flag", True)
    alice.set(area, "number", 1)
    assert alice.get_type(area, "flag") == ValueType.BOOLEAN
    assert alice.get_type(area, "number") == ValueType.INTEGER
    assert alice.get(area, "flag") is True
    assert alice.get(area, "number") == 1 and alice.get(area, "number") is not True
    # The stored type decides what a later set may write.
    with pytest.raises(shdcli.WrongTypeError):
        alice.set(area, "flag", 2)


def test_nan_and_negative_zero(alice, area):
    alice.set(area, "nan", float("nan"))
    assert math.isnan(alice.get_float(area, "nan")) and math.isnan(alice.get(area, "nan"))
    alice.set(area, "nz", -0.0)
    assert math.copysign(1, alice.get_float(area, "nz")) == -1
    assert math.copysign(1, alice.get(area, "nz")) == -1


def test_long_texts_grow_the_buffer(alice, area):
    # Longer than the first buffers: get_string grows on "buffer too small", get on a cut text.
    text = ("\u00e9\U0001F600xyz" * 5000) + "end"
    alice.set(area, "long", text)
    assert alice.get_string(area, "long") == text
    assert alice.get(area, "long") == text
    assert alice.get_text(area, "long") == (ValueType.STRING, text)
    # A text that fills the first buffer exactly, and one just above it.
    for n in (4094, 4095, 4096):
        alice.set(area, "edge%d" % n, "a" * n)
        assert alice.get(area, "edge%d" % n) == "a" * n
        assert alice.get_string(area, "edge%d" % n) == "a" * n


def test_bytes_that_are_not_utf8_read_through_the_wide_form(alice, area):
    # Written by an 8-bit program as Latin-1: the UTF-8 read cannot make characters of it, so the
    # UTF-16 form gives the server's reading (each such byte its Latin-1 character).
    raw = b"caf\xe9 \xf0\x9f\x98\x80"
    alice.set(area, "latin", raw)
    assert alice.get_bytes(area, "latin") == raw
    assert alice.get_string(area, "latin") == "caf\u00e9 \U0001F600"
    assert alice.get(area, "latin") == "caf\u00e9 \U0001F600"
    # Longer than the first buffers of the UTF-16 form too.
    alice.set(area, "long", b"\xe9\xf0\x9f\x98\x80" * 3000)
    assert alice.get_string(area, "long") == "\u00e9\U0001F600" * 3000
    assert alice.get(area, "long") == "\u00e9\U0001F600" * 3000


def test_text_forms(alice, area):
    alice.set_text(area, "i", "-17", ValueType.INTEGER)
    alice.set_text(area, "f", "2.5", ValueType.FLOAT)
    alice.set_text(area, "b", "TRUE", ValueType.BOOLEAN)
    alice.set_text(area, "s", "\u00e9\U0001F600", ValueType.STRING)
    assert [alice.get(area, n) for n in "ifbs"] == [-17, 2.5, True, "\u00e9\U0001F600"]
    assert alice.get_text(area, "i") == (ValueType.INTEGER, "-17")
    assert alice.get_text(area, "b") == (ValueType.BOOLEAN, "true")
    with pytest.raises(shdcli.ServerInvalidArgumentError) as error:
        alice.set_text(area, "i", "12abc", ValueType.INTEGER)
    assert error.value.result == 108


def test_create_exists_delete(alice, area):
    assert not alice.value_exists(area, "n")
    alice.create_value(area, "n", ValueType.FLOAT)
    assert alice.value_exists(area, "n")
    assert alice.get(area, "n") == 0.0
    alice.create_value(area, "r", ValueType.STRING, rights="g:*=r-----")
    assert alice.get(area, "r") == ""
    with pytest.raises(shdcli.AlreadyExistsError):
        alice.create_value(area, "n", ValueType.FLOAT)
    alice.delete_value(area, "n")
    assert not alice.value_exists(area, "n")


def test_rights(alice, bob, area):
    alice.set(area, "secret", 1)
    assert bob.get(area, "secret") == 1
    alice.set_rights(area + "/secret", "bob", shdcli.MemberType.USER, "------")
    with pytest.raises(shdcli.AccessDeniedError):
        bob.get(area, "secret")


@pytest.mark.parametrize("value, error", [
    ("a\0b", ValueError),
    (b"a\0b", ValueError),
    (2 ** 31, OverflowError),
    (-(2 ** 31) - 1, OverflowError),
    ("lone \ud800", UnicodeEncodeError),
    (None, TypeError),
    ([1], TypeError),
])
def test_values_refused_before_anything_is_sent(alice, area, value, error):
    with pytest.raises(error):
        alice.set(area, "refused", value)
    assert not alice.value_exists(area, "refused")


def test_names_that_are_not_utf8_round_trip(alice, area):
    # A name listed from the server that is not UTF-8 comes back as escaped bytes (as Python does
    # for file names) and names the same item when given back.
    alice.set(area, b"n\xe9", 5)
    [info] = alice.list_values(area)
    assert info == ("n\udce9", ValueType.INTEGER)
    alice.set(area, info.name, 6)
    assert alice.get(area, b"n\xe9") == 6
    # Such a name cannot travel through the UTF-16 form: a value under it that is not UTF-8 either
    # reads as escaped bytes too.
    alice.set(area, b"s\xe9", b"x\xe9")
    assert alice.get(area, "s\udce9") == "x\udce9"
    assert alice.get_string(area, "s\udce9") == "x\udce9"
    alice.delete_value(area, info.name)
    assert not alice.value_exists(area, b"n\xe9")
