"""The Client class: one connection (one caller ID) to the registry server."""

import ctypes
import os
import queue
import threading
import weakref
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Tuple, Type, TypeVar, Union

from . import _text
from ._connection import _Connection
from ._library import Library, LibraryPath, Notification, NotificationHandler, join_path
from ._settings import OptionValue, Settings
from ._values import (_INT32_MAX, _INT32_MIN, _NAME_SIZE, MAX_VALUE_BYTES, Key, MemberType, OutOfRangeError, Value,
                      ValueInfo, ValueType, _display, _enum_arg, _integer, _u32, _value_type, _where, _wide_key)
from .errors import Result, ShdcError

__all__ = ["Client", "ValueType", "MemberType", "ValueInfo", "Watch", "OutOfRangeError", "Value", "Key",
           "LOGIN_ENV", "PASSWORD_ENV", "MAX_VALUE_BYTES"]

#: Environment variables read when a Client is given no login or no password.
LOGIN_ENV = "SHDCLI_LOGIN"
PASSWORD_ENV = "SHDCLI_PASSWORD"

_T = TypeVar("_T")


def _drop_connection(library: Library, caller_id: int) -> None:
    library.forget_watches_of(caller_id)
    library.Disconnect(caller_id)


class Watch:
    """A registered notification request.

    ``remove()`` (or leaving a ``with`` block) removes it. A watch made without a callback queues
    its notifications: iterate over it (``for n in watch``) or call ``next_event(timeout)``. The
    iteration ends when the watch is removed, or when no notification arrived within its
    ``timeout`` seconds (None: wait as long as it takes).
    """

    client: "Client"
    request_id: int
    timeout: Optional[float]

    def __init__(self, client: "Client", request_id: int = 0, *, timeout: Optional[float] = None,
                 queued: bool = False) -> None:
        self.client = client
        self.request_id = request_id
        self.timeout = timeout
        self._removed = False
        self._queue: "Optional[queue.SimpleQueue[Optional[Notification]]]" = queue.SimpleQueue() if queued else None

    def _deliver(self, notification: Notification) -> None:
        # Runs on the library's notifying thread.
        if self._queue is not None:
            self._queue.put(notification)

    def _ended(self) -> None:
        # The request is gone (removed, or its connection closed): wake an iteration.
        self._removed = True
        if self._queue is not None:
            self._queue.put(None)

    @property
    def removed(self) -> bool:
        """Whether the request was removed (by remove(), unwatch, unwatch_all or disconnect)."""
        return self._removed

    def remove(self) -> None:
        """Removes the request. Removing it again, or after its connection was closed, does nothing."""
        if self._removed or self.client.closed:
            self._ended()
            return
        self.client.unwatch(self)

    def next_event(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """Returns the next queued notification, waiting at most ``timeout`` seconds (None: no
        limit); None when none came in time or the watch was removed and nothing is left."""
        if self._queue is None:
            raise TypeError("this watch hands its notifications to its callback; watch without one to iterate")
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        try:
            event = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if event is None:
            self._queue.put(None)  # keep the end visible to later calls
        return event

    def events(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Yields the queued notifications until the watch is removed or none arrived within
        ``timeout`` seconds (None: no limit)."""
        while True:
            event = self.next_event(timeout)
            if event is None:
                return
            yield event

    def __iter__(self) -> Iterator[Notification]:
        return self.events(self.timeout)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.remove()

    def __repr__(self) -> str:
        return "<shdcli.Watch request_id=%d%s>" % (self.request_id, " removed" if self._removed else "")


class Client(_Connection):
    """One connection to the registry server, made by the constructor.

    ``Client(login, password, host=..., port=..., tls=..., ca_file=..., timeout=..., compression=...)``
    connects (``SHDC_Connect``); ``disconnect()`` (or leaving a ``with`` block) closes it and
    removes its watches. Each object is one caller ID: after ``disconnect()`` its calls raise
    ``UnknownCallerError``; connect again with a new Client (also after ``NotAuthenticatedError``,
    which the reference server answers once it was restarted or reset).

    Arguments:
        login, password: the user; when not given, $SHDCLI_LOGIN and $SHDCLI_PASSWORD. The password
            is handed to the library only: it is neither kept by the object nor written anywhere.
        host, port: the registry server (the library's defaults: 127.0.0.1, 55000).
        tls: True for HTTPS to the server and for the library's notification listener (the
            library's default), False for plain HTTP.
        ca_file: a PEM file of trusted authorities, beside the system's.
        timeout: seconds one exchange with the server may take (0: no limit); rounded up to whole
            seconds.
        compression: zlib level 0-9 of what the library sends (0: none).
        options: further settings by their library names (CLI_RETRY, LOG, CLI_ADDR, CLI_PORT, ...).
        library: a path or a :class:`Library` (see ``Library.load``).

    The library reads its settings once per process, when it starts: the keywords of the first
    Client start it with a private settings file made of them (keywords left out keep the
    library's defaults, and its own SHDCli.ini is not read then). Later Clients of the same library
    take the same keywords or none; others raise SettingsConflictError. Without any keyword the
    library reads its own settings file.

    Paths and names are str (UTF-8; bytes that are not UTF-8 read as lone surrogates, as in
    Python's file names, and go back as the same bytes) or bytes. Errors raise ShdcError.
    """

    library: Library
    caller_id: int

    def __init__(self, login: Optional[str] = None, password: Optional[str] = None, *,
                 host: Optional[str] = None, port: Optional[int] = None, tls: Optional[bool] = None,
                 ca_file: Union[str, "os.PathLike[str]", None] = None, timeout: Optional[float] = None,
                 compression: Optional[int] = None, options: Optional[Mapping[str, OptionValue]] = None,
                 library: Union[LibraryPath, Library, None] = None) -> None:
        self._closed = True
        self._watches: Dict[int, Watch] = {}
        self._watches_lock = threading.Lock()
        if login is None:
            login = os.environ.get(LOGIN_ENV)
        if password is None:
            password = os.environ.get(PASSWORD_ENV)
        if login is None or password is None:
            raise TypeError("Client needs a login and a password (or $%s and $%s)" % (LOGIN_ENV, PASSWORD_ENV))
        login_bytes = _text.value_bytes(login, "login")
        password_bytes = _text.value_bytes(password, "password")
        settings = Settings.from_arguments(host, port, tls, ca_file, timeout, compression, options)
        self.library = Library.load(library, settings)
        caller = ctypes.c_uint32(0)
        self.library.call("Connect", login_bytes, password_bytes, ctypes.byref(caller))
        del password_bytes, password
        self.caller_id = caller.value
        self._closed = False
        # A Client dropped without disconnect() still closes its connection when it is collected;
        # not at interpreter exit, where the library is stopped and drops every connection.
        self._finalizer = weakref.finalize(self, _drop_connection, self.library, self.caller_id)
        self._finalizer.atexit = False

    # ---- connection ----

    @property
    def server(self) -> str:
        """The "host:port" of the registry server (as the library's settings name it)."""
        return self.library.server_address

    @property
    def closed(self) -> bool:
        """Whether disconnect() was called."""
        return self._closed

    def disconnect(self) -> None:
        """Closes the connection and forgets its watches. The library forgets the caller ID whatever
        the server answers. A server that no longer knows the connection (NotAuthenticatedError,
        after its restart or reset) is no failure here; any other failed answer raises."""
        if self._closed:
            return
        self._closed = True
        self._finalizer.detach()
        self._end_watches()
        self.library.forget_watches_of(self.caller_id)
        result = self.library.Disconnect(self.caller_id)
        if result != Result.NOT_AUTHENTICATED:
            self.library.check("Disconnect", result)

    close = disconnect

    @property
    def connected(self) -> bool:
        """Whether the library holds this caller ID as connected (asks nothing of the server)."""
        return bool(self.library.IsConnected(self.caller_id) == 1)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: object) -> None:
        # A failure to disconnect must not hide the exception that ends the block.
        try:
            self.disconnect()
        except ShdcError:
            if exc_type is None:
                raise

    def __repr__(self) -> str:
        return "<shdcli.Client caller_id=%d at %s%s>" % (self.caller_id, self.server,
                                                         " closed" if self._closed else "")

    # ---- values ----

    def set(self, parent_path: Key, name: Key, value: Union[Value, bytes, bytearray]) -> None:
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

    def set_string(self, parent_path: Key, name: Key, value: Union[str, bytes, bytearray]) -> None:
        """Sets a string value: str as UTF-8, bytes as they are."""
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        if isinstance(value, (bytes, bytearray)):
            data = bytes(value)
            if b"\0" in data:
                raise ValueError("value holds a NUL byte")
            function = "SetStringValue"
        else:
            data = _text.value_bytes(value, "value")
            function = "SetStringValue_utf8"
        if len(data) > MAX_VALUE_BYTES:
            raise ValueError("a value of %d bytes is above the registry's largest value (%d bytes)"
                             % (len(data), MAX_VALUE_BYTES))
        self._call(function, path, key, data, path=_where(parent_path, name))

    def set_int(self, parent_path: Key, name: Key, value: int) -> None:
        """Sets an integer value (32-bit signed; anything else raises before anything is sent)."""
        number = _integer(value, "value", _INT32_MIN, _INT32_MAX)
        self._call("SetIntValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), number,
                   path=_where(parent_path, name))

    def set_float(self, parent_path: Key, name: Key, value: float) -> None:
        """Sets a float value (64-bit; an int is converted, and must fit)."""
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("value must be float, not %s" % type(value).__name__)
        number = float(value)  # OverflowError for an int beyond the float range
        self._call("SetFloatValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), number,
                   path=_where(parent_path, name))

    def set_bool(self, parent_path: Key, name: Key, value: bool) -> None:
        """Sets a boolean value."""
        if not isinstance(value, bool):
            raise TypeError("value must be bool, not %s" % type(value).__name__)
        self._call("SetBoolValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name), 1 if value else 0,
                   path=_where(parent_path, name))

    def set_text(self, parent_path: Key, name: Key, text: str, value_type: Union[ValueType, int]) -> None:
        """Sets a value of the given type from its text form ("42", "0.5", "true"); the server
        converts it."""
        kind = _enum_arg(ValueType, value_type, "value_type", refused=(ValueType.UNKNOWN,))
        data = _text.value_bytes(text, "text")
        if len(data) > MAX_VALUE_BYTES:
            raise ValueError("a text of %d bytes is above the registry's largest value (%d bytes)"
                             % (len(data), MAX_VALUE_BYTES))
        self._call("SetValueAsString_utf8", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   data, int(kind), path=_where(parent_path, name))

    def get(self, parent_path: Key, name: Key) -> Value:
        """Returns the value as the Python type of its registry type (str, int, float or bool), in
        one request."""
        value_type, text = self.get_text(parent_path, name)
        if value_type == ValueType.INTEGER:
            return int(text)
        if value_type == ValueType.FLOAT:
            return float(text)
        if value_type == ValueType.BOOLEAN:
            return text.strip().lower() in ("true", "1")
        return text

    def get_text(self, parent_path: Key, name: Key) -> Tuple[Union[ValueType, int], str]:
        """Returns (type, text form) of any value."""
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        where = _where(parent_path, name)
        value_type = ctypes.c_uint32(0)
        data = self._read_cut("GetValueByNameAsString_utf8", (path, key), where, before=(ctypes.byref(value_type),))

        def wide_read() -> Optional[str]:
            wpath, wname = _wide_key(parent_path), _wide_key(name)
            if wpath is None or wname is None:
                return None
            text: str = self._read_cut("GetValueByNameAsString_W", (wpath, wname), where, wide=True,
                                       before=(ctypes.byref(value_type),))
            return text

        return _value_type(value_type.value), self._decode_value(data, wide_read)

    def get_string(self, parent_path: Key, name: Key) -> str:
        """Returns a string value (WrongTypeError for a value of another type)."""
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        where = _where(parent_path, name)
        data = self._read_exact("GetStringValueByName_utf8", (path, key), where)

        def wide_read() -> Optional[str]:
            wpath, wname = _wide_key(parent_path), _wide_key(name)
            if wpath is None or wname is None:
                return None
            text: str = self._read_exact("GetStringValueByName_W", (wpath, wname), where, wide=True)
            return text

        return self._decode_value(data, wide_read)

    def get_bytes(self, parent_path: Key, name: Key) -> bytes:
        """Returns a string value as the bytes stored (no decoding)."""
        data: bytes = self._read_exact("GetStringValueByName", (_text.key_bytes(parent_path, "path"),
                                                                _text.key_bytes(name)), _where(parent_path, name))
        return data

    def get_int(self, parent_path: Key, name: Key) -> int:
        """Returns an integer value."""
        return int(self._get_number("GetIntValueByName", ctypes.c_int32, parent_path, name))

    def get_float(self, parent_path: Key, name: Key) -> float:
        """Returns a float value."""
        return float(self._get_number("GetFloatValueByName", ctypes.c_double, parent_path, name))

    def get_bool(self, parent_path: Key, name: Key) -> bool:
        """Returns a boolean value."""
        return bool(self._get_number("GetBoolValueByName", ctypes.c_ubyte, parent_path, name) != 0)

    def get_type(self, parent_path: Key, name: Key) -> Union[ValueType, int]:
        """Returns the type of a value."""
        return _value_type(self._get_number("GetValueType", ctypes.c_uint32, parent_path, name))

    def value_exists(self, parent_path: Key, name: Key) -> bool:
        """Returns whether the value exists; False also when its directory does not."""
        return self._exists("ValueExists", parent_path, name)

    def create_value(self, parent_path: Key, name: Key, value_type: Union[ValueType, int],
                     rights: Optional[Key] = None) -> None:
        """Creates a value with its type's zero value; ``rights`` (a rights text) uses the Ex form."""
        kind = _enum_arg(ValueType, value_type, "value_type", refused=(ValueType.UNKNOWN,))
        path, key = _text.key_bytes(parent_path, "path"), _text.key_bytes(name)
        if rights is None:
            self._call("CreateValue", path, key, int(kind), path=_where(parent_path, name))
        else:
            self._call("CreateValueEx", path, key, int(kind), _text.key_bytes(rights, "rights"),
                       path=_where(parent_path, name))

    def delete_value(self, parent_path: Key, name: Key) -> None:
        """Deletes a value."""
        self._call("DeleteValue", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   path=_where(parent_path, name))

    def set_rights(self, path: Key, member: Key, member_type: Union[MemberType, int], rights: Key) -> None:
        """Sets a member's six-letter rights ("rw----") on a directory or value path."""
        kind = _enum_arg(MemberType, member_type, "member_type")
        self._call("SetRights", _text.key_bytes(path, "path"), _text.key_bytes(member, "member"), int(kind),
                   _text.key_bytes(rights, "rights"), path=_where(path))

    # ---- directories ----

    def create_dir(self, parent_path: Key, name: Key, rights: Key = "") -> None:
        """Creates a directory (``rights``: a rights text, may be empty)."""
        self._call("CreateDirectory", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   _text.key_bytes(rights, "rights"), path=_where(parent_path, name))

    def dir_exists(self, parent_path: Key, name: Key) -> bool:
        """Returns whether the directory exists; False also when its parent does not."""
        return self._exists("DirExists", parent_path, name)

    def rename_dir(self, parent_path: Key, old_name: Key, new_name: Key) -> None:
        """Renames a directory of parent_path."""
        self._call("RenameDir", _text.key_bytes(parent_path, "path"), _text.key_bytes(old_name),
                   _text.key_bytes(new_name), path=_where(parent_path, old_name))

    def delete_dir(self, parent_path: Key, name: Key, force: bool = False) -> None:
        """Deletes a directory; ``force`` also deletes what it holds."""
        self._call("DeleteDirectory", _text.key_bytes(parent_path, "path"), _text.key_bytes(name),
                   1 if force else 0, path=_where(parent_path, name))

    def count_subdirs(self, path: Key) -> int:
        """Returns the number of subdirectories of path."""
        return self._count("GetNumberOfSubdirs", path)

    def count_values(self, path: Key) -> int:
        """Returns the number of values of path."""
        return self._count("GetNumberOfValues", path)

    def subdir(self, path: Key, index: int) -> str:
        """Returns the name of the subdirectory at index (from 0, in creation order)."""
        number = _u32(index, "index")
        data = self._read_cut("GetSubdirByIndex", (_text.key_bytes(path, "path"), number), _where(path),
                              size=_NAME_SIZE)
        return _text.key_text(data)

    def value_info(self, path: Key, index: int) -> ValueInfo:
        """Returns (name, type) of the value at index (from 0, in creation order)."""
        number = _u32(index, "index")
        value_type = ctypes.c_uint32(0)
        data = self._read_cut("GetValueInfoByIndex", (_text.key_bytes(path, "path"), number), _where(path),
                              size=_NAME_SIZE, after=(ctypes.byref(value_type),))
        return ValueInfo(_text.key_text(data), _value_type(value_type.value))

    def _iterate(self, count: Callable[[Key], int], item: Callable[[Key, int], _T], path: Key) -> Iterator[_T]:
        # One request per item: a concurrent delete can end the list early (index past the end).
        for index in range(count(path)):
            try:
                yield item(path, index)
            except ShdcError as error:
                if error.result == Result.INDEX_OUT_OF_RANGE:
                    return
                raise

    def list_subdirs(self, path: Key) -> List[str]:
        """Returns the names of the subdirectories of path, in index order."""
        return list(self._iterate(self.count_subdirs, self.subdir, path))

    def list_values(self, path: Key) -> List[ValueInfo]:
        """Returns ValueInfo (name, type) of each value of path, in index order."""
        return list(self._iterate(self.count_values, self.value_info, path))

    def items(self, path: Key) -> Iterator[Tuple[str, Value]]:
        """Yields (name, value) for each value of the directory path, in index order. A value
        deleted while the iteration runs is left out."""
        for info in self._iterate(self.count_values, self.value_info, path):
            try:
                yield info.name, self.get(path, info.name)
            except ShdcError as error:
                if error.result != Result.PATH_NOT_FOUND:
                    raise

    def walk(self, path: Key = "/") -> Iterator[Tuple[str, List[str], List[ValueInfo]]]:
        """Yields (path, subdirectory names, values) for path and every directory below it, each
        directory before its subdirectories (as os.walk does). Removing names from the yielded list
        of subdirectories skips them. Every directory is listed when it is reached: the tree may
        change meanwhile, and a directory deleted before it is reached is left out."""
        pending = [_display(path)]
        first = True
        while pending:
            current = pending.pop()
            try:
                subdirs = self.list_subdirs(current)
                values = self.list_values(current)
            except ShdcError as error:
                if error.result == Result.PATH_NOT_FOUND and not first:
                    continue
                raise
            first = False
            yield current, subdirs, values
            pending.extend(join_path(current, name) for name in reversed(subdirs))

    # ---- XML subtrees, dump and reload ----
    # The XML functions have no UTF-8 form: a str document travels through the _W (UTF-16) forms,
    # so that its characters arrive as characters whatever the server does with 8-bit text;
    # bytes go through the 8-bit forms unchanged.

    def get_xml(self, path: Key) -> str:
        """Returns the XML document of the subtree under path (named by its own top directory)."""
        wpath = _wide_key(path)
        if wpath is None:
            data: bytes = self._read_exact("GetXMLDataTree", (_text.key_bytes(path, "path"),), _where(path))
            return data.decode("utf-8", "replace")
        text: str = self._read_exact("GetXMLDataTree_W", (wpath,), _where(path), wide=True)
        return text

    def _put_xml(self, function: str, parent_path: Key, xml: Union[str, bytes, bytearray]) -> None:
        where = _where(parent_path)
        if isinstance(xml, (bytes, bytearray)):
            self._call(function, _text.key_bytes(parent_path, "path"), _text.key_bytes(xml, "document"), path=where)
            return
        wpath = _wide_key(parent_path)
        if wpath is None:
            self._call(function, _text.key_bytes(parent_path, "path"), _text.value_bytes(xml, "document"),
                       path=where)
        else:
            self._call(function + "_W", wpath, _text.to_wide(xml, "document"), path=where)

    def set_xml(self, parent_path: Key, xml: Union[str, bytes, bytearray]) -> None:
        """Replaces (or creates) the subtree named by the document's top directory under parent_path."""
        self._put_xml("SetXMLDataTree", parent_path, xml)

    def add_xml(self, parent_path: Key, xml: Union[str, bytes, bytearray]) -> None:
        """Adds the document's subtree under parent_path; a taken name raises AlreadyExistsError."""
        self._put_xml("AddXMLDataTree", parent_path, xml)

    def dump(self, path: Key, file_name: Union[str, bytes, "os.PathLike[str]"]) -> None:
        """Writes the subtree under path (with owners and rights) to a local file."""
        self._call("Dump", _text.key_bytes(path, "path"), _text.file_bytes(file_name), path=_where(path))

    def reload(self, path: Key, file_name: Union[str, bytes, "os.PathLike[str]"]) -> None:
        """Sets a file written by dump() as the subtree under path."""
        self._call("Reload", _text.key_bytes(path, "path"), _text.file_bytes(file_name), path=_where(path))

    # ---- notifications ----

    def watch(self, section: Key, callback: Optional[NotificationHandler] = None, *, on_change: bool = False,
              data: Optional[Key] = None, timeout: Optional[float] = None) -> Watch:
        """Asks to be told of each change under section; returns a Watch.

        With ``callback``, ``callback(notification)`` is called for each change. Without one, the
        notifications queue up in the Watch: iterate over it, or call ``next_event``; ``timeout``
        (seconds) ends an iteration when nothing arrived for that long.

        ``on_change``: skip writes that change nothing. ``data``: a rich request; the server sends
        that data with each notification in ``notification.data`` (reference server: "value",
        "type" or "path"; "" means the value).

        The callback runs on the library's notifying thread, one notification at a time, not on
        the thread that called watch(); it may call any method (of any Client), but it holds up
        every later notification while it runs. An exception it raises is printed and dropped.
        The callable is kept until the request is removed (unwatch, unwatch_all, disconnect).
        """
        if callback is not None and not callable(callback):
            raise TypeError("callback must be callable")
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                    or timeout < 0):
            raise ValueError("timeout must be a number of seconds from 0, or None")
        key = _text.key_bytes(section, "section")
        wanted = None if data is None else _text.key_bytes(data, "data")
        out = ctypes.c_uint32(0)
        when = 1 if on_change else 0
        where = _where(section)
        watch = Watch(self, timeout=timeout, queued=callback is None)
        handler = callback if callback is not None else watch._deliver

        def add(thunk: Any) -> int:
            if wanted is not None:
                self._call("AddRichNotificationRequest", key, when, wanted, thunk, ctypes.byref(out), path=where)
            elif on_change:
                self._call("AddNotificationRequestEx", key, when, thunk, ctypes.byref(out), path=where)
            else:
                self._call("AddNotificationRequest", key, thunk, ctypes.byref(out), path=where)
            return out.value

        watch.request_id = self.library.register_watch(self.caller_id, wanted is not None, add, handler)
        with self._watches_lock:
            self._watches[watch.request_id] = watch
        return watch

    def unwatch(self, watch: Union[Watch, int]) -> None:
        """Removes a request (a Watch or a request ID). The callback is forgotten at once, even when
        the server's answer is a failure (which then raises)."""
        request_id = watch.request_id if isinstance(watch, Watch) else _u32(watch, "request ID")
        self.library.forget_watch(request_id)
        with self._watches_lock:
            ended = self._watches.pop(request_id, None)
        if ended is not None:
            ended._ended()
        self._call("RemoveNotificationRequest", request_id)

    def unwatch_all(self) -> None:
        """Removes every request of this connection."""
        self._end_watches()
        self.library.forget_watches_of(self.caller_id)
        self._call("RemoveAllNotificationRequests")

    def _end_watches(self) -> None:
        with self._watches_lock:
            ended = list(self._watches.values())
            self._watches.clear()
        for watch in ended:
            watch._ended()
