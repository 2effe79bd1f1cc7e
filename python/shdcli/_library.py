"""Loading libSHDCli and declaring its 55 functions for ctypes."""

import atexit
import ctypes
import enum
import os
import threading
from typing import Any, Callable, ClassVar, Dict, List, NamedTuple, Optional, Tuple, Union

from . import _text
from ._settings import INI_ENV, Settings, server_address_of_file
from .errors import Result, SettingsConflictError, ShdcError

__all__ = ["Library", "LibraryNotFoundError", "Action", "Notification"]

_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_str = ctypes.c_char_p
_wstr = ctypes.POINTER(_text.WCHAR)
_bool = ctypes.c_ubyte
_pu32 = ctypes.POINTER(ctypes.c_uint32)

# The C callback types. Their thunks (one per type and library, see Library) live as long as the
# library: the library copies a callback pointer under its lock and calls it after releasing the
# lock, so a pointer may still be called a moment after its request was removed.
NOTIFICATION_CALLBACK = ctypes.CFUNCTYPE(None, _u32, _i32, _str, _str)
RICH_NOTIFICATION_CALLBACK = ctypes.CFUNCTYPE(None, _u32, _i32, _str, _str, _str)

# name: (result type, argument types)
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "Init": (_u32, []),
    "Close": (_u32, []),
    "Connect": (_u32, [_str, _str, _pu32]),
    "Disconnect": (_u32, [_u32]),
    "IsConnected": (ctypes.c_ubyte, [_u32]),
    "GetVersions": (_u32, [ctypes.c_char_p, _u32, ctypes.c_char_p, _u32]),
    "AddNotificationRequest": (_u32, [_u32, _str, NOTIFICATION_CALLBACK, _pu32]),
    "AddNotificationRequestEx": (_u32, [_u32, _str, _i32, NOTIFICATION_CALLBACK, _pu32]),
    "AddRichNotificationRequest": (_u32, [_u32, _str, _i32, _str, RICH_NOTIFICATION_CALLBACK, _pu32]),
    "RemoveNotificationRequest": (_u32, [_u32, _u32]),
    "RemoveAllNotificationRequests": (_u32, [_u32]),
    "CreateDirectory": (_u32, [_u32, _str, _str, _str]),
    "DirExists": (_u32, [_u32, _str, _str, ctypes.POINTER(_bool)]),
    "RenameDir": (_u32, [_u32, _str, _str, _str]),
    "GetNumberOfSubdirs": (_u32, [_u32, _str, _pu32]),
    "GetNumberOfValues": (_u32, [_u32, _str, _pu32]),
    "GetSubdirByIndex": (_u32, [_u32, _str, _u32, ctypes.c_char_p, _u32]),
    "DeleteDirectory": (_u32, [_u32, _str, _str, _bool]),
    "GetXMLDataTree": (_u32, [_u32, _str, ctypes.c_char_p, _u32]),
    "GetXMLDataTree_W": (_u32, [_u32, _wstr, _wstr, _u32]),
    "AddXMLDataTree": (_u32, [_u32, _str, _str]),
    "AddXMLDataTree_W": (_u32, [_u32, _wstr, _wstr]),
    "SetXMLDataTree": (_u32, [_u32, _str, _str]),
    "SetXMLDataTree_W": (_u32, [_u32, _wstr, _wstr]),
    "Dump": (_u32, [_u32, _str, _str]),
    "Reload": (_u32, [_u32, _str, _str]),
    "SetStringValue": (_u32, [_u32, _str, _str, _str]),
    "SetStringValue_utf8": (_u32, [_u32, _str, _str, _str]),
    "SetStringValue_W": (_u32, [_u32, _wstr, _wstr, _wstr]),
    "GetStringValueByName": (_u32, [_u32, _str, _str, ctypes.c_char_p, _u32]),
    "GetStringValueByName_utf8": (_u32, [_u32, _str, _str, ctypes.c_char_p, _u32]),
    "GetStringValueByName_W": (_u32, [_u32, _wstr, _wstr, _wstr, _u32]),
    "SetIntValue": (_u32, [_u32, _str, _str, _i32]),
    "GetIntValueByName": (_u32, [_u32, _str, _str, ctypes.POINTER(_i32)]),
    "SetFloatValue": (_u32, [_u32, _str, _str, ctypes.c_double]),
    "GetFloatValueByName": (_u32, [_u32, _str, _str, ctypes.POINTER(ctypes.c_double)]),
    "SetBoolValue": (_u32, [_u32, _str, _str, _bool]),
    "GetBoolValueByName": (_u32, [_u32, _str, _str, ctypes.POINTER(_bool)]),
    "SetValueAsString": (_u32, [_u32, _str, _str, _str, _u32]),
    "SetValueAsString_utf8": (_u32, [_u32, _str, _str, _str, _u32]),
    "SetValueAsString_W": (_u32, [_u32, _wstr, _wstr, _wstr, _u32]),
    "GetValueByNameAsString": (_u32, [_u32, _str, _str, _pu32, ctypes.c_char_p, _u32]),
    "GetValueByNameAsString_utf8": (_u32, [_u32, _str, _str, _pu32, ctypes.c_char_p, _u32]),
    "GetValueByNameAsString_W": (_u32, [_u32, _wstr, _wstr, _pu32, _wstr, _u32]),
    "CreateValue": (_u32, [_u32, _str, _str, _u32]),
    "CreateValueEx": (_u32, [_u32, _str, _str, _u32, _str]),
    "DeleteValue": (_u32, [_u32, _str, _str]),
    "ValueExists": (_u32, [_u32, _str, _str, ctypes.POINTER(_bool)]),
    "GetValueType": (_u32, [_u32, _str, _str, _pu32]),
    "GetValueInfoByIndex": (_u32, [_u32, _str, _u32, ctypes.c_char_p, _u32, _pu32]),
    "SetRights": (_u32, [_u32, _str, _str, _u32, _str]),
    "Adm_Restart": (_u32, [_str, _str]),
    "Adm_Close": (_u32, [_str, _str]),
    "Adm_Dump": (_u32, [_str, _str, _str]),
    "Adm_Reload": (_u32, [_str, _str, _str]),
}

#: Environment variable that names the library file to load when no path is given.
LIBRARY_ENV = "SHDCLI_LIBRARY"
#: The names the dynamic loader is asked for when neither a path nor the variable is given.
LOADER_NAMES = ("libSHDCli.so.1", "libSHDCli.so")


class LibraryNotFoundError(OSError):
    """The library file could not be loaded."""


class Action(enum.IntEnum):
    """What happened to the item a notification reports."""

    UNKNOWN = 0
    CREATED = 1
    MODIFIED = 2
    DELETED = 3
    REPLACED = 4


class Notification(NamedTuple):
    """One change report, as passed to a watch callback or taken from a watch's iterator.

    ``data`` is the requested data of a rich request (``watch(..., data=...)``), else None.
    """

    request_id: int
    action: Union[Action, int]
    parent_path: str
    name: str
    data: Optional[str]

    @property
    def path(self) -> str:
        """The path of the item the notification reports ("/a" and "b" give "/a/b")."""
        return join_path(self.parent_path, self.name)


def join_path(parent_path: str, name: str) -> str:
    """Returns parent_path/name as one path, for messages and notifications."""
    if name == "":
        return parent_path
    return parent_path.rstrip("/") + "/" + name


def _action(value: int) -> Union[Action, int]:
    try:
        return Action(value)
    except ValueError:
        return value


def _installed_library_dir() -> Optional[str]:
    # _installed.py is written by the install rule of the CMake build (python/CMakeLists.txt)
    # beside the package it installs; a package installed by pip from the source tree has none.
    try:
        from . import _installed  # type: ignore[attr-defined]
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(__file__), str(_installed.LIBRARY_DIR)))


LibraryPath = Union[str, "os.PathLike[str]"]
NotificationHandler = Callable[[Notification], None]


def _candidates(path: Optional[LibraryPath]) -> Tuple[List[str], str]:
    if path is not None:
        return [os.fspath(path)], "the given path"
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [env], "$" + LIBRARY_ENV
    found = []
    installed = _installed_library_dir()
    if installed is not None:
        found += [os.path.join(installed, name) for name in LOADER_NAMES]
    found += list(LOADER_NAMES)
    return found, "the installed library folder and the dynamic loader's search"


class Library:
    """One loaded copy of libSHDCli.

    ``Library.load(path)`` loads (once per file) and starts it (``SHDC_Init``); at interpreter exit
    every loaded library is closed (``SHDC_Close``), which stops its threads. A library cannot be
    started again after ``close()`` while the process runs, so only close it when the program is
    done with it.

    The library reads its settings once, when it starts: from the private file made of the
    connection keywords of the first Client that loads it (``settings``), else from $SHDCLI_INI
    or the SHDCli.ini beside the file. They hold for every Client of that library.

    Notification callbacks are dispatched by request ID: each library has one C thunk per callback
    type, kept for its whole life, and a table of the Python callables of the registered requests.
    """

    _loaded: ClassVar[Dict[str, "Library"]] = {}
    _loaded_lock: ClassVar[threading.Lock] = threading.Lock()

    path: str
    #: The settings made of a Client's keywords that the library was started with; None when it
    #: read its own settings file.
    settings: Optional[Settings]
    #: "host:port" of the registry server, for messages.
    server_address: str

    def __init__(self, dll: ctypes.CDLL, path: str, settings: Optional[Settings] = None) -> None:
        self._dll = dll
        self.path = path
        self.settings = settings
        self._closed = False
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(dll, "SHDC_" + name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        # Request ID -> (python callable, caller ID). Guarded by _watch_lock, which an adding
        # thread also holds across the C call, so that a notification arriving right after the
        # server registered the request waits for the entry instead of finding none.
        self._watches: Dict[int, Tuple[NotificationHandler, int]] = {}
        self._watch_lock = threading.Lock()
        self._plain_thunk = NOTIFICATION_CALLBACK(self._dispatch_plain)
        self._rich_thunk = RICH_NOTIFICATION_CALLBACK(self._dispatch_rich)
        self.server_address = self._start()

    def __getattr__(self, name: str) -> Any:
        # The SHDC_ functions are set on the object by __init__ ("Connect" calls SHDC_Connect).
        raise AttributeError(name)

    def _start(self) -> str:
        """Makes the library's first call (which reads the settings) and returns the server's address."""
        if self.settings is None:
            chosen = os.environ.get(INI_ENV) or os.path.join(os.path.dirname(os.path.realpath(self.path)),
                                                             "SHDCli.ini")
            self.Init()
            return server_address_of_file(chosen)
        # The variable is set only around the first call, under the load lock, so that nothing
        # else of this process sees it; the file is gone once the library has read it.
        private = self.settings.write_private_file()
        before = os.environ.get(INI_ENV)
        try:
            os.environ[INI_ENV] = private
            self.Init()
        finally:
            if before is None:
                del os.environ[INI_ENV]
            else:
                os.environ[INI_ENV] = before
            Settings.remove_private_file(private)
        return self.settings.server_address

    @classmethod
    def load(cls, path: Union[LibraryPath, "Library", None] = None,
             settings: Optional[Settings] = None) -> "Library":
        """Returns the library for ``path``, loaded and started on first use.

        Without a path: the file named by $SHDCLI_LIBRARY, else the library installed with this
        package by the CMake build, else ``libSHDCli.so.1`` through the dynamic loader's usual
        search (LD_LIBRARY_PATH, the loader cache). ``settings`` are the connection keywords of a
        Client: they start a library that is not yet loaded; a library already started with other
        settings raises SettingsConflictError.
        """
        if isinstance(path, Library):
            path._check_settings(settings)
            return path
        candidates, source = _candidates(path)
        errors = []
        for candidate in candidates:
            key = os.path.realpath(candidate) if os.sep in candidate else candidate
            with cls._loaded_lock:
                library = cls._loaded.get(key)
                if library is None:
                    try:
                        dll = ctypes.CDLL(candidate, mode=os.RTLD_NOW | os.RTLD_LOCAL)
                    except OSError as error:
                        errors.append(str(error))
                        continue
                    library = cls(dll, candidate, settings)
                    cls._loaded[key] = library
                    return library
            library._check_settings(settings)
            return library
        raise LibraryNotFoundError("cannot load libSHDCli from %s: %s (give the path, or set %s)"
                                   % (source, "; ".join(errors), LIBRARY_ENV))

    def _check_settings(self, settings: Optional[Settings]) -> None:
        if settings is None or settings == self.settings:
            return
        started = ("its own settings file (%s or SHDCli.ini beside it)" % INI_ENV if self.settings is None
                   else "the connection keywords " + self.settings.describe())
        raise SettingsConflictError(
            "the library %s of this process was started with %s and reads its settings only once: "
            "a Client cannot ask for %s. Give every Client the same connection keywords, or none, "
            "or load another copy of the library file (library=)" % (self.path, started, settings.describe()))

    def close(self) -> None:
        """Stops the library (SHDC_Close): every connection is dropped without telling the server.
        Final for this file in this process."""
        with self._watch_lock:
            if self._closed:
                return
            self._closed = True
            self._watches.clear()
        self.Close()

    def error(self, function: str, result: int, path: Optional[str] = None) -> ShdcError:
        """Returns the ShdcError of a result, naming the path and this library's server."""
        return ShdcError.for_result(result, "SHDC_" + function, path, self.server_address)

    def check(self, function: str, result: int, path: Optional[str] = None) -> None:
        """Raises the ShdcError of a non-zero result."""
        if result != Result.OK:
            raise self.error(function, result, path)

    def call(self, function: str, *args: Any, path: Optional[str] = None) -> None:
        """Calls SHDC_<function> and raises the ShdcError of a non-zero result."""
        self.check(function, getattr(self, function)(*args), path)

    def versions(self) -> Tuple[str, str]:
        """Returns (library version, server version) as texts; asks the server over a temporary
        connection."""
        size = 256
        while True:
            lib = ctypes.create_string_buffer(size)
            srv = ctypes.create_string_buffer(size)
            self.call("GetVersions", lib, size, srv, size)
            # Both texts are cut to their buffers without notice: a full buffer may be a cut one.
            if len(lib.value) < size - 1 and len(srv.value) < size - 1 or size >= 1 << 20:
                return _text.key_text(lib.value), _text.key_text(srv.value)
            size *= 4

    # ---- notification dispatch (runs on the library's notifying thread) ----

    def register_watch(self, caller_id: int, rich: bool, add: Callable[[Any], int],
                       callback: NotificationHandler) -> int:
        """Runs ``add(thunk)``, the C call that registers a request and returns its ID, and enters
        the callback for that ID, both under the watch lock."""
        with self._watch_lock:
            request_id = add(self._rich_thunk if rich else self._plain_thunk)
            self._watches[request_id] = (callback, caller_id)
            return request_id

    def forget_watch(self, request_id: int) -> bool:
        """Forgets the callable of a request; returns whether there was one."""
        with self._watch_lock:
            return self._watches.pop(request_id, None) is not None

    def forget_watches_of(self, caller_id: int) -> None:
        """Forgets the callables of every request of a connection."""
        with self._watch_lock:
            for request_id in [r for r, (_, c) in self._watches.items() if c == caller_id]:
                del self._watches[request_id]

    def _lookup(self, request_id: int) -> Optional[NotificationHandler]:
        with self._watch_lock:
            entry = self._watches.get(request_id)
        return None if entry is None else entry[0]

    def _dispatch_plain(self, request_id: int, action: int, parent_path: Optional[bytes],
                        name: Optional[bytes]) -> None:
        callback = self._lookup(request_id)
        if callback is not None:
            callback(Notification(request_id, _action(action), _text.key_text(parent_path or b""),
                                  _text.key_text(name or b""), None))

    def _dispatch_rich(self, request_id: int, action: int, parent_path: Optional[bytes], name: Optional[bytes],
                       data: Optional[bytes]) -> None:
        callback = self._lookup(request_id)
        if callback is not None:
            callback(Notification(request_id, _action(action), _text.key_text(parent_path or b""),
                                  _text.key_text(name or b""), _text.key_text(data or b"")))


@atexit.register
def _close_all() -> None:
    # Stop the library's threads before the interpreter goes away under a running callback.
    with Library._loaded_lock:
        libraries = list(Library._loaded.values())
    for library in libraries:
        library.close()
