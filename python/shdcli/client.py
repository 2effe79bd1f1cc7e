"""The Client class: one connection (one caller ID) to the registry server."""

import ctypes
import enum
import weakref
from typing import NamedTuple

from . import _text
from ._library import Library
from .errors import Result, ShdcError

__all__ = ["Client", "ValueType", "MemberType", "ValueInfo", "Watch"]

_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_SIZE_MAX = (1 << 32) - 1
# Largest buffer asked for (units): above the largest answer the library accepts (256 MiB), so a
# server that keeps answering "too small" ends in BufferTooSmallError, not in exhausted memory.
_BUFFER_MAX = 1 << 30
# First buffer sizes; a result that does not fit is asked for again with a larger buffer.
_NAME_SIZE = 1040   # the reference server's names are at most 1024 bytes
_TEXT_SIZE = 4096


class ValueType(enum.IntEnum):
    UNKNOWN = 0
    STRING = 1
    INTEGER = 2
    BOOLEAN = 3
    FLOAT = 4


class MemberType(enum.IntEnum):
    USER = 0
    GROUP = 1


class ValueInfo(NamedTuple):
    name: str
    type: "ValueType | int"


def _value_type(number):
    try:
        return ValueType(number)
    except ValueError:
        return number


def _grow(size):
    if size >= _BUFFER_MAX:
        return None
    return min(size * 4, _BUFFER_MAX)


def _wide_key(key):
    """A path or name as UTF-16, or None when it is not a valid Unicode text (bytes that are not
    UTF-8, or escaped bytes), which the _W forms cannot name."""
    try:
        if isinstance(key, (bytes, bytearray)):
            key = bytes(key).decode("utf-8")
        return _text.to_wide(key)
    except UnicodeError:
        return None


def _drop_connection(library, caller_id):
    library.forget_watches_of(caller_id)
    library.Disconnect(caller_id)


def _check_index(index):
    if not 0 <= index <= _SIZE_MAX:
        raise ValueError("index %d out of the unsigned 32-bit range" % index)


class Watch:
    """A registered notification request; ``remove()`` (or leaving a ``with`` block) removes it."""

    def __init__(self, client, request_id):
        self.client = client
        self.request_id = request_id

    def remove(self):
        self.client.unwatch(self.request_id)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def __repr__(self):
        return "<shdcli.Watch request_id=%d>" % self.request_id


class Client:
    """One connection to the registry server, made by the constructor.

    ``Client(login, password, library=None)`` connects (``SHDC_Connect``); ``disconnect()`` (or
    leaving a ``with`` block) closes it and removes its watches. Each object is one caller ID:
    after ``disconnect()`` its calls raise ``UnknownCallerError``; connect again with a new Client
    (also after ``NotAuthenticatedError``, which the reference server answers once it was
    restarted or reset). ``library`` is a path or a :class:`Library` (see ``Library.load``).

    Paths and names are str (UTF-8; bytes that are not UTF-8 read as lone surrogates, as in
    Python's file names, and go back as the same bytes) or bytes. Errors raise ShdcError.
    """

    def __init__(self, login, password, *, library=None):
        self.library = Library.load(library)
        self._closed = False
        caller = ctypes.c_uint32(0)
        self.library.call("Connect", _text.value_bytes(login, "login"), _text.value_bytes(password, "password"),
                          ctypes.byref(caller))
        self.caller_id = caller.value
        # A Client dropped without disconnect() still closes its connection when it is collected;
        # not at interpreter exit, where the library is stopped and drops every connection.
        self._finalizer = weakref.finalize(self, _drop_connection, self.library, self.caller_id)
        self._finalizer.atexit = False

    # ---- connection ----

    def disconnect(self):
        """Closes the connection and forgets its watches. The library forgets the caller ID whatever
        the server answers. A server that no longer knows the connection (NotAuthenticatedError,
        after its restart or reset) is no failure here; any other failed answer raises."""
        if self._closed:
            return
        self._closed = True
        self._finalizer.detach()
        self.library.forget_watches_of(self.caller_id)
        result = self.library.Disconnect(self.caller_id)
        if result != Result.NOT_AUTHENTICATED:
            self.library.check("Disconnect", result)

    close = disconnect

    @property
    def connected(self):
        """Whether the library holds this caller ID as connected (asks nothing of the server)."""
        return self.library.IsConnected(self.caller_id) == 1

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        # A failure to disconnect must not hide the exception that ends the block.
        try:
            self.disconnect()
        except ShdcError:
            if exc_type is None:
                raise

    def __repr__(self):
        return "<shdcli.Client caller_id=%d%s>" % (self.caller_id, " closed" if self._closed else "")

    def _call(self, function, *args):
        self.library.call(function, self.caller_id, *args)

    # ---- reading texts of any length ----

    def _read_exact(self, function, args, wide=False, tail=()):
        """Calls a function that answers 7 when its buffer is too small, with growing buffers."""
        size = _TEXT_SIZE
        while True:
            buffer = _text.wide_buffer(size) if wide else ctypes.create_string_buffer(size)
            result = getattr(self.library, function)(self.caller_id, *args, buffer, size, *tail)
            if result == Result.BUFFER_TOO_SMALL and _grow(size) is not None:
                size = _grow(size)
                continue
            self.library.check(function, result)
            return _text.from_wide(buffer) if wide else buffer.value

    def _read_cut(self, function, args, wide=False, size=_TEXT_SIZE, before=(), after=()):
        """Calls a function that cuts its text to the buffer without notice: a text that fills the
        buffer may have been cut, so it is asked for again with a larger one."""
        while True:
            buffer = _text.wide_buffer(size) if wide else ctypes.create_string_buffer(size)
            self._call(function, *args, *before, buffer, size, *after)
            length = _text.wide_length(buffer) if wide else len(buffer.value)
            if length < size - 1:
                return _text.from_wide(buffer) if wide else buffer.value
            if _grow(size) is None:
                raise ShdcError.for_result(Result.BUFFER_TOO_SMALL, "SHDC_" + function)
            size = _grow(size)

    def _decode_value(self, data, wide_read):
        """UTF-8 bytes of a value as str. Bytes that are not UTF-8 (written through an 8-bit form
        by another program) are read again through the _W form, which answers the server's own
        reading of them as characters (the reference server reads such a byte as its Latin-1
        character); where the _W form cannot name the item, they read as lone surrogates."""
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            text = wide_read()
            return text if text is not None else data.decode("utf-8", "surrogateescape")

    # ---- values ----

    def set(self, parent_path, name, value):
        """Sets a value, choosing its type from the Python type: bool -> boolean, int -> integer
        (32-bit signed), float -> float, str -> string (UTF-8), bytes -> string (the bytes as
        they are). A missing value is created with that type; an existing one must have it."""
        if isinstance(value, bool):
            self.set_bool(parent_path, name, value)
        elif isinstance(value, int):
            self.set_int(parent_path, name, value)
        elif isinstance(value, float):
            self.set_float(parent_path, name, value)
        elif isinstance(value, (str, bytes, bytearray)):
            self.set_string(parent_path, name, value)
        else:
            raise TypeError("cannot store a %s: use bool, int, float, str or bytes" % type(value).__name__)

    def set_string(self, parent_path, name, value):
        path, name = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        if isinstance(value, (bytes, bytearray)):
            value = bytes(value)
            if b"\0" in value:
                raise ValueError("value holds a NUL byte")
            self._call("SetStringValue", path, name, value)
        else:
            self._call("SetStringValue_utf8", path, name, _text.value_bytes(value, "value"))

    def set_int(self, parent_path, name, value):
        value = int(value)
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise OverflowError("%d does not fit the 32-bit signed integer of the registry" % value)
        self._call("SetIntValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), value)

    def set_float(self, parent_path, name, value):
        self._call("SetFloatValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), float(value))

    def set_bool(self, parent_path, name, value):
        self._call("SetBoolValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), 1 if value else 0)

    def set_text(self, parent_path, name, text, value_type):
        """Sets a value of the given type from its text form ("42", "0.5", "true"); the server
        converts it."""
        self._call("SetValueAsString_utf8", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   _text.value_bytes(text, "text"), int(value_type))

    def get(self, parent_path, name):
        """The value as the Python type of its registry type (str, int, float or bool), in one
        request."""
        value_type, text = self.get_text(parent_path, name)
        if value_type == ValueType.INTEGER:
            return int(text)
        if value_type == ValueType.FLOAT:
            return float(text)
        if value_type == ValueType.BOOLEAN:
            return text.strip().lower() in ("true", "1")
        return text

    def get_text(self, parent_path, name):
        """(type, text form) of any value."""
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        value_type = ctypes.c_uint32(0)
        data = self._read_cut("GetValueByNameAsString_utf8", (path, key), before=(ctypes.byref(value_type),))

        def wide_read():
            wpath, wname = _wide_key(parent_path), _wide_key(name)
            if wpath is None or wname is None:
                return None
            return self._read_cut("GetValueByNameAsString_W", (wpath, wname), wide=True,
                                  before=(ctypes.byref(value_type),))

        return _value_type(value_type.value), self._decode_value(data, wide_read)

    def get_string(self, parent_path, name):
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        data = self._read_exact("GetStringValueByName_utf8", (path, key))

        def wide_read():
            wpath, wname = _wide_key(parent_path), _wide_key(name)
            if wpath is None or wname is None:
                return None
            return self._read_exact("GetStringValueByName_W", (wpath, wname), wide=True)

        return self._decode_value(data, wide_read)

    def get_bytes(self, parent_path, name):
        """A string value as the bytes stored (no decoding)."""
        return self._read_exact("GetStringValueByName", (_text.key_bytes(parent_path, "path"), _text.key_bytes(name)))

    def _get_number(self, function, ctype, parent_path, name):
        out = ctype()
        self._call(function, _text.key_bytes(parent_path, "path"), _text.key_bytes(name), ctypes.byref(out))
        return out.value

    def get_int(self, parent_path, name):
        return self._get_number("GetIntValueByName", ctypes.c_int32, parent_path, name)

    def get_float(self, parent_path, name):
        return self._get_number("GetFloatValueByName", ctypes.c_double, parent_path, name)

    def get_bool(self, parent_path, name):
        return self._get_number("GetBoolValueByName", ctypes.c_ubyte, parent_path, name) != 0

    def get_type(self, parent_path, name):
        return _value_type(self._get_number("GetValueType", ctypes.c_uint32, parent_path, name))

    def value_exists(self, parent_path, name):
        return self._get_number("ValueExists", ctypes.c_ubyte, parent_path, name) != 0

    def create_value(self, parent_path, name, value_type, rights=None):
        """Creates a value with its type's zero value; ``rights`` (a rights text) uses the Ex form."""
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        if rights is None:
            self._call("CreateValue", path, key, int(value_type))
        else:
            self._call("CreateValueEx", path, key, int(value_type), _text.key_bytes(rights, "rights"))

    def delete_value(self, parent_path, name):
        self._call("DeleteValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name))

    def set_rights(self, path, member, member_type, rights):
        """Sets a member's six-letter rights ("rw----") on a directory or value path."""
        self._call("SetRights", _text.key_bytes(path, "path"), _text.key_bytes(member, "member"), int(member_type),
                   _text.key_bytes(rights, "rights"))

    # ---- directories ----

    def create_dir(self, parent_path, name, rights=""):
        self._call("CreateDirectory", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   _text.key_bytes(rights, "rights"))

    def dir_exists(self, parent_path, name):
        return self._get_number("DirExists", ctypes.c_ubyte, parent_path, name) != 0

    def rename_dir(self, parent_path, old_name, new_name):
        self._call("RenameDir", _text.key_bytes(parent_path, "path"), _text.key_bytes(old_name),
                   _text.key_bytes(new_name))

    def delete_dir(self, parent_path, name, force=False):
        """Deletes a directory; ``force`` also deletes what it holds."""
        self._call("DeleteDirectory", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), 1 if force else 0)

    def _count(self, function, path):
        out = ctypes.c_uint32(0)
        self._call(function, _text.key_bytes(path, "path"), ctypes.byref(out))
        return out.value

    def count_subdirs(self, path):
        return self._count("GetNumberOfSubdirs", path)

    def count_values(self, path):
        return self._count("GetNumberOfValues", path)

    def subdir(self, path, index):
        """The name of the subdirectory at index (from 0, in creation order)."""
        _check_index(index)
        data = self._read_cut("GetSubdirByIndex", (_text.key_bytes(path, "path"), index), size=_NAME_SIZE)
        return _text.key_text(data)

    def value_info(self, path, index):
        """(name, type) of the value at index (from 0, in creation order)."""
        _check_index(index)
        value_type = ctypes.c_uint32(0)
        data = self._read_cut("GetValueInfoByIndex", (_text.key_bytes(path, "path"), index), size=_NAME_SIZE,
                              after=(ctypes.byref(value_type),))
        return ValueInfo(_text.key_text(data), _value_type(value_type.value))

    def _list(self, count, item, path):
        # One request per item: a concurrent delete can end the list early (index past the end).
        items = []
        for index in range(count(path)):
            try:
                items.append(item(path, index))
            except ShdcError as error:
                if error.result == Result.INDEX_OUT_OF_RANGE:
                    break
                raise
        return items

    def list_subdirs(self, path):
        """Names of the subdirectories of path, in index order."""
        return self._list(self.count_subdirs, self.subdir, path)

    def list_values(self, path):
        """ValueInfo (name, type) of each value of path, in index order."""
        return self._list(self.count_values, self.value_info, path)

    # ---- XML subtrees, dump and reload ----
    # The XML functions have no UTF-8 form: a str document travels through the _W (UTF-16) forms,
    # so that its characters arrive as characters whatever the server does with 8-bit text;
    # bytes go through the 8-bit forms unchanged.

    def get_xml(self, path):
        """The XML document of the subtree under path (named by its own top directory)."""
        wpath = _wide_key(path)
        if wpath is None:
            return self._read_exact("GetXMLDataTree", (_text.key_bytes(path, "path"),)).decode("utf-8", "replace")
        return self._read_exact("GetXMLDataTree_W", (wpath,), wide=True)

    def _put_xml(self, function, parent_path, xml):
        if isinstance(xml, (bytes, bytearray)):
            self._call(function, _text.key_bytes(parent_path, "path"), _text.key_bytes(xml, "document"))
            return
        wpath = _wide_key(parent_path)
        if wpath is None:
            self._call(function, _text.key_bytes(parent_path, "path"), _text.value_bytes(xml, "document"))
        else:
            self._call(function + "_W", wpath, _text.to_wide(xml, "document"))

    def set_xml(self, parent_path, xml):
        """Replaces (or creates) the subtree named by the document's top directory under parent_path."""
        self._put_xml("SetXMLDataTree", parent_path, xml)

    def add_xml(self, parent_path, xml):
        """Adds the document's subtree under parent_path; a taken name raises AlreadyExistsError."""
        self._put_xml("AddXMLDataTree", parent_path, xml)

    def dump(self, path, file_name):
        """Writes the subtree under path (with owners and rights) to a local file."""
        self._call("Dump", _text.key_bytes(path, "path"), _text.file_bytes(file_name))

    def reload(self, path, file_name):
        """Sets a file written by dump() as the subtree under path."""
        self._call("Reload", _text.key_bytes(path, "path"), _text.file_bytes(file_name))

    # ---- notifications ----

    def watch(self, section, callback, *, on_change=False, data=None):
        """Calls ``callback(notification)`` for each change under section; returns a Watch.

        ``on_change``: skip writes that change nothing. ``data``: a rich request; the server sends
        that data with each notification in ``notification.data`` (reference server: "value",
        "type" or "path"; "" means the value).

        The callback runs on the library's notifying thread, one notification at a time, not on
        the thread that called watch(); it may call any method (of any Client), but it holds up
        every later notification while it runs. An exception it raises is printed and dropped.
        The callable is kept until the request is removed (unwatch, unwatch_all, disconnect).
        """
        if not callable(callback):
            raise TypeError("callback must be callable")
        key = _text.key_bytes(section, "section")
        out = ctypes.c_uint32(0)
        rich = data is not None
        when = 1 if on_change else 0

        def add(thunk):
            if rich:
                self._call("AddRichNotificationRequest", key, when, _text.key_bytes(data, "data"), thunk,
                           ctypes.byref(out))
            elif on_change:
                self._call("AddNotificationRequestEx", key, when, thunk, ctypes.byref(out))
            else:
                self._call("AddNotificationRequest", key, thunk, ctypes.byref(out))
            return out.value

        return Watch(self, self.library.register_watch(self.caller_id, rich, add, callback))

    def unwatch(self, watch):
        """Removes a request (a Watch or a request ID). The callback is forgotten at once, even when
        the server's answer is a failure (which then raises)."""
        request_id = watch.request_id if isinstance(watch, Watch) else int(watch)
        self.library.forget_watch(request_id)
        self._call("RemoveNotificationRequest", request_id)

    def unwatch_all(self):
        """Removes every request of this connection."""
        self.library.forget_watches_of(self.caller_id)
        self._call("RemoveAllNotificationRequests")
