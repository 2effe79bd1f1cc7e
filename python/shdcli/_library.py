"""Loading libSHDCli and declaring its 55 functions for ctypes."""

import atexit
import ctypes
import enum
import os
import threading
from typing import NamedTuple, Optional

from . import _text
from .errors import Result, ShdcError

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
_PROTOTYPES = {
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
    """One change report, as passed to a watch callback."""

    request_id: int
    action: "Action | int"
    parent_path: str
    name: str
    data: Optional[str]  # the requested data of a rich request, else None


def _action(value):
    try:
        return Action(value)
    except ValueError:
        return value


def _installed_library_dir():
    # Written by the install rule (python/CMakeLists.txt) beside the installed package only.
    try:
        from . import _installed
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.LIBRARY_DIR))


def _candidates(path):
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
    done with it. The settings (SHDCli.ini) are those of the folder that holds the file.

    Notification callbacks are dispatched by request ID: each library has one C thunk per callback
    type, kept for its whole life, and a table of the Python callables of the registered requests.
    """

    _loaded = {}
    _loaded_lock = threading.Lock()

    def __init__(self, dll, path):
        self._dll = dll
        self.path = path
        self._closed = False
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(dll, "SHDC_" + name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        # Request ID -> (python callable, caller ID). Guarded by _watch_lock, which an adding
        # thread also holds across the C call, so that a notification arriving right after the
        # server registered the request waits for the entry instead of finding none.
        self._watches = {}
        self._watch_lock = threading.Lock()
        self._plain_thunk = NOTIFICATION_CALLBACK(self._dispatch_plain)
        self._rich_thunk = RICH_NOTIFICATION_CALLBACK(self._dispatch_rich)
        self.Init()

    @classmethod
    def load(cls, path=None):
        """The library for ``path``; without one, the file named by $SHDCLI_LIBRARY, else the
        library installed beside this package, else ``libSHDCli.so.1`` through the dynamic loader's
        usual search (LD_LIBRARY_PATH, the loader cache)."""
        if isinstance(path, Library):
            return path
        candidates, source = _candidates(path)
        errors = []
        for candidate in candidates:
            key = os.path.realpath(candidate) if os.sep in candidate else candidate
            with cls._loaded_lock:
                library = cls._loaded.get(key)
                if library is not None:
                    return library
                try:
                    dll = ctypes.CDLL(candidate, mode=os.RTLD_NOW | os.RTLD_LOCAL)
                except OSError as error:
                    errors.append(str(error))
                    continue
                library = cls(dll, candidate)
                cls._loaded[key] = library
                return library
        raise LibraryNotFoundError("cannot load libSHDCli from %s: %s (give the path, or set %s)"
                                   % (source, "; ".join(errors), LIBRARY_ENV))

    def close(self):
        """Stops the library (SHDC_Close): every connection is dropped without telling the server.
        Final for this file in this process."""
        with self._watch_lock:
            if self._closed:
                return
            self._closed = True
            self._watches.clear()
        self.Close()

    def check(self, function, result):
        """Raises the ShdcError of a non-zero result."""
        if result != Result.OK:
            raise ShdcError.for_result(result, "SHDC_" + function)

    def call(self, function, *args):
        """Calls SHDC_<function> and raises the ShdcError of a non-zero result."""
        self.check(function, getattr(self, function)(*args))

    def versions(self):
        """(library version, server version) as texts; asks the server over a temporary connection."""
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

    def register_watch(self, caller_id, rich, add, callback):
        """Runs ``add(thunk)``, the C call that registers a request and returns its ID, and enters
        the callback for that ID, both under the watch lock."""
        with self._watch_lock:
            request_id = add(self._rich_thunk if rich else self._plain_thunk)
            self._watches[request_id] = (callback, caller_id)
            return request_id

    def forget_watch(self, request_id):
        with self._watch_lock:
            return self._watches.pop(request_id, None) is not None

    def forget_watches_of(self, caller_id):
        with self._watch_lock:
            for request_id in [r for r, (_, c) in self._watches.items() if c == caller_id]:
                del self._watches[request_id]

    def _lookup(self, request_id):
        with self._watch_lock:
            entry = self._watches.get(request_id)
        return None if entry is None else entry[0]

    def _dispatch_plain(self, request_id, action, parent_path, name):
        callback = self._lookup(request_id)
        if callback is not None:
            callback(Notification(request_id, _action(action), _text.key_text(parent_path or b""),
                                  _text.key_text(name or b""), None))

    def _dispatch_rich(self, request_id, action, parent_path, name, data):
        callback = self._lookup(request_id)
        if callback is not None:
            callback(Notification(request_id, _action(action), _text.key_text(parent_path or b""),
                                  _text.key_text(name or b""), _text.key_text(data or b"")))


@atexit.register
def _close_all():
    # Stop the library's threads before the interpreter goes away under a running callback.
    with Library._loaded_lock:
        libraries = list(Library._loaded.values())
    for library in libraries:
        library.close()
