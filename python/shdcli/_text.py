"""Conversions between Python texts and the two forms of the C interface.

- 8-bit forms (no suffix, ``_utf8``): zero-terminated bytes, handed to the server unchanged.
  Python texts go in as UTF-8.
- ``_W`` forms: zero-terminated UTF-16 in 16-bit units (``ctypes.c_uint16`` arrays) on every
  platform; a character above U+FFFF is a surrogate pair.

Neither form can carry a NUL character (both are zero-terminated, and the reference server
refuses a NUL in a stored text), so a text holding one is refused with ValueError before anything
is sent, instead of being cut at the NUL without notice.
"""

import ctypes
import os
from typing import Any, Union

WCHAR = ctypes.c_uint16


def _check_no_nul(text: str, what: str) -> None:
    if "\0" in text:
        raise ValueError("%s holds a NUL character, which the library's zero-terminated texts cannot carry" % what)


def key_bytes(text: object, what: str = "name") -> bytes:
    """A path or name as 8-bit text: UTF-8, with lone surrogates U+DC80-U+DCFF standing for the
    bytes 0x80-0xFF (Python's "surrogateescape", as for file names), so that a name listed from the
    server that is not valid UTF-8 can be given back and names the same item."""
    if isinstance(text, (bytes, bytearray)):
        data = bytes(text)
        if b"\0" in data:
            raise ValueError("%s holds a NUL byte" % what)
        return data
    if not isinstance(text, str):
        raise TypeError("%s must be str or bytes, not %s" % (what, type(text).__name__))
    _check_no_nul(text, what)
    return text.encode("utf-8", "surrogateescape")


def key_text(data: bytes) -> str:
    """The reverse of key_bytes: 8-bit text from the library to str."""
    return data.decode("utf-8", "surrogateescape")


def value_bytes(text: object, what: str = "text") -> bytes:
    """A value or document text as UTF-8 bytes (lone surrogates are refused: UnicodeEncodeError)."""
    if not isinstance(text, str):
        raise TypeError("%s must be str, not %s" % (what, type(text).__name__))
    _check_no_nul(text, what)
    return text.encode("utf-8")


def file_bytes(path: Union[str, bytes, "os.PathLike[str]"]) -> bytes:
    """A local file name as the 8-bit text of the operating system."""
    data = os.fsencode(path)
    if b"\0" in data:
        raise ValueError("file name holds a NUL byte")
    return data


def to_wide(text: object, what: str = "text") -> "ctypes.Array[Any]":
    """A str as a zero-terminated UTF-16 array (surrogate pairs above U+FFFF). Lone surrogates,
    which no UTF-16 text can carry, are refused (UnicodeEncodeError)."""
    if not isinstance(text, str):
        raise TypeError("%s must be str, not %s" % (what, type(text).__name__))
    _check_no_nul(text, what)
    data = text.encode("utf-16-le") + b"\0\0"
    return (WCHAR * (len(data) // 2)).from_buffer_copy(data)


def wide_buffer(units: int) -> "ctypes.Array[Any]":
    """A zeroed buffer of 16-bit units."""
    return (WCHAR * units)()


def wide_length(buffer: "ctypes.Array[Any]") -> int:
    """Number of units before the terminating zero (the whole array if there is none)."""
    raw = bytes(buffer)
    index = raw.find(b"\0\0")
    while index != -1 and index % 2:
        index = raw.find(b"\0\0", index + 1)
    return len(buffer) if index == -1 else index // 2


def from_wide(buffer: "ctypes.Array[Any]") -> str:
    """The text of a zero-terminated UTF-16 buffer. An unpaired surrogate (which the library never
    hands out) becomes U+FFFD."""
    n = wide_length(buffer)
    return bytes(buffer)[: 2 * n].decode("utf-16-le", "replace")
