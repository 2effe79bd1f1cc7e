"""The values and arguments of the Client's calls: the value and member types, the checks of
integer and enum arguments, and the buffer sizes of the calls that read a text."""

import ctypes
import enum
from typing import Any, NamedTuple, Optional, Tuple, Type, TypeVar, Union

from . import _text
from ._library import join_path

__all__ = ["ValueType", "MemberType", "ValueInfo", "OutOfRangeError", "Value", "Key", "MAX_VALUE_BYTES"]

#: The largest string value the registry holds (the reference server's limit, 16 MiB of UTF-8).
#: A longer value is refused with ValueError before anything is sent: sent, the server would refuse
#: the request without an answer the library can read.
MAX_VALUE_BYTES = 16 * 1024 * 1024

_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_UINT32_MAX = (1 << 32) - 1
# Largest buffer asked for (units): above the largest answer the library accepts (256 MiB), so a
# server that keeps answering "too small" ends in BufferTooSmallError, not in exhausted memory.
_BUFFER_MAX = 1 << 30
# First buffer sizes; a result that does not fit is asked for again with a larger buffer.
_NAME_SIZE = 1040   # the reference server's names are at most 1024 bytes
_TEXT_SIZE = 4096

#: A path or a name: str (UTF-8 on the wire), or bytes passed as they are.
Key = Union[str, bytes, bytearray]
#: A value as Python gives and takes it.
Value = Union[str, int, float, bool]


class OutOfRangeError(OverflowError, ValueError):
    """An integer argument outside the range its C parameter can carry (nothing was sent)."""


class ValueType(enum.IntEnum):
    """The type of a stored value."""

    UNKNOWN = 0
    STRING = 1
    INTEGER = 2
    BOOLEAN = 3
    FLOAT = 4


class MemberType(enum.IntEnum):
    """Whom a rights entry names: a user or a group."""

    USER = 0
    GROUP = 1


class ValueInfo(NamedTuple):
    """The name and type of one value of a directory."""

    name: str
    type: Union[ValueType, int]


def _value_type(number: int) -> Union[ValueType, int]:
    try:
        return ValueType(number)
    except ValueError:
        return number


def _grow(size: int) -> Optional[int]:
    if size >= _BUFFER_MAX:
        return None
    return min(size * 4, _BUFFER_MAX)


def _wide_key(key: Key) -> Optional["ctypes.Array[Any]"]:
    """A path or name as UTF-16, or None when it is not a valid Unicode text (bytes that are not
    UTF-8, or escaped bytes), which the _W forms cannot name."""
    try:
        if isinstance(key, (bytes, bytearray)):
            key = bytes(key).decode("utf-8")
        return _text.to_wide(key)
    except UnicodeError:
        return None


def _integer(value: object, what: str, low: int, high: int) -> int:
    """An int argument checked for its C range: TypeError for anything but int (bool and float
    included), OutOfRangeError outside [low, high]."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise OutOfRangeError("%s %d is outside %d..%d" % (what, value, low, high))
    return int(value)


def _u32(value: object, what: str) -> int:
    return _integer(value, what, 0, _UINT32_MAX)


_E = TypeVar("_E", bound=enum.IntEnum)


def _enum_arg(cls: Type[_E], value: object, what: str, refused: Tuple[int, ...] = ()) -> _E:
    """A member of an enum given as the member or its number: TypeError for other types,
    ValueError for a number that names no member (or one that the call cannot take)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be a %s, not %s" % (what, cls.__name__, type(value).__name__))
    try:
        member = cls(value)
    except ValueError:
        raise ValueError("%r is not a %s (%s)" % (value, cls.__name__,
                                                   ", ".join("%s=%d" % (m.name, m.value) for m in cls))) from None
    if int(member) in refused:
        raise ValueError("%s %s cannot be used here" % (what, member.name))
    return member


def _display(key: Key) -> str:
    return _text.key_text(bytes(key)) if isinstance(key, (bytes, bytearray)) else str(key)


def _where(parent_path: Key, name: Optional[Key] = None) -> str:
    """The path a call is about, for its error message."""
    if name is None:
        return _display(parent_path)
    return join_path(_display(parent_path), _display(name))
