"""The call plumbing under a Client: calls into the library with the connection's caller ID, the
reads of texts of any length, and the calls that answer a number, a flag or a count."""

import ctypes
from typing import Any, Callable, Optional, Tuple

from . import _text
from ._library import Library
from ._values import _TEXT_SIZE, Key, _grow, _where
from .errors import Result, ShdcError


class _Connection:
    """What every call of a Client goes through: the library and the caller ID it calls with."""

    library: Library
    caller_id: int

    def _call(self, function: str, *args: Any, path: Optional[str] = None) -> None:
        self.library.call(function, self.caller_id, *args, path=path)

    # ---- reading texts of any length ----

    def _read_exact(self, function: str, args: Tuple[Any, ...], path: str, wide: bool = False) -> Any:
        """Calls a function that answers 7 when its buffer is too small, with growing buffers."""
        size = _TEXT_SIZE
        while True:
            buffer: Any = _text.wide_buffer(size) if wide else ctypes.create_string_buffer(size)
            result = getattr(self.library, function)(self.caller_id, *args, buffer, size)
            grown = _grow(size)
            if result == Result.BUFFER_TOO_SMALL and grown is not None:
                size = grown
                continue
            self.library.check(function, result, path)
            return _text.from_wide(buffer) if wide else buffer.value

    def _read_cut(self, function: str, args: Tuple[Any, ...], path: str, wide: bool = False,
                  size: int = _TEXT_SIZE, before: Tuple[Any, ...] = (), after: Tuple[Any, ...] = ()) -> Any:
        """Calls a function that cuts its text to the buffer without notice: a text that fills the
        buffer may have been cut, so it is asked for again with a larger one."""
        while True:
            buffer: Any = _text.wide_buffer(size) if wide else ctypes.create_string_buffer(size)
            self._call(function, *args, *before, buffer, size, *after, path=path)
            length = _text.wide_length(buffer) if wide else len(buffer.value)
            if length < size - 1:
                return _text.from_wide(buffer) if wide else buffer.value
            grown = _grow(size)
            if grown is None:
                raise self.library.error(function, Result.BUFFER_TOO_SMALL, path)
            size = grown

    def _decode_value(self, data: bytes, wide_read: Callable[[], Optional[str]]) -> str:
        """UTF-8 bytes of a value as str. Bytes that are not UTF-8 (written through an 8-bit form
        by another program) are read again through the _W form, which answers the server's own
        reading of them as characters (the reference server reads such a byte as its Latin-1
        character); where the _W form cannot name the item, they read as lone surrogates."""
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            text = wide_read()
            return text if text is not None else data.decode("utf-8", "surrogateescape")

    # ---- calls that answer a number, a flag or a count ----

    def _get_number(self, function: str, ctype: Any, parent_path: Key, name: Key) -> Any:
        out = ctype()
        self._call(function, _text.key_bytes(parent_path, "path"), _text.key_bytes(name), ctypes.byref(out),
                   path=_where(parent_path, name))
        return out.value

    def _exists(self, function: str, parent_path: Key, name: Key) -> bool:
        try:
            return bool(self._get_number(function, ctypes.c_ubyte, parent_path, name) != 0)
        except ShdcError as error:
            if error.result == Result.PATH_NOT_FOUND:  # the parent directory is missing
                return False
            raise

    def _count(self, function: str, path: Key) -> int:
        out = ctypes.c_uint32(0)
        self._call(function, _text.key_bytes(path, "path"), ctypes.byref(out), path=_where(path))
        return out.value
