"""Python access to the shared data registry through libSHDCli (ctypes, no build step).

    import shdcli
    with shdcli.Client("alice", "secret", host="127.0.0.1", port=55000, tls=False) as c:
        c.set("/", "speed", 42)
        print(c.get("/", "speed"))

The library file is found as ``Library.load`` says: an explicit ``library=`` path, else
$SHDCLI_LIBRARY, else the library installed with this package by the CMake build, else
``libSHDCli.so.1`` through the dynamic loader. See python/README.md.
"""

from typing import Union

from . import errors
from ._library import (LIBRARY_ENV, Action, Library, LibraryNotFoundError, LibraryPath, Notification,
                       NotificationHandler)
from ._settings import INI_ENV
from .client import (LOGIN_ENV, MAX_VALUE_BYTES, PASSWORD_ENV, Client, Key, MemberType, OutOfRangeError, Value,
                     ValueInfo, ValueType, Watch)
from .errors import (AccessDeniedError, AllocationFailureError, AlreadyExistsError, BadLoginError,
                     BufferTooSmallError, CommunicationFailureError, FileErrorError, IndexOutOfRangeError,
                     InternalErrorError, InvalidArgumentError, LimitReachedError, MalformedXmlError,
                     NotAdministratorError, NotAuthenticatedError, NotAvailableError, NotEmptyError,
                     NotInitialisedError, PathNotFoundError, RefusedParameterError, RequestNotFoundError, Result,
                     ServerInvalidArgumentError, SettingsConflictError, ShdcError, StoreErrorError, TooLargeError,
                     UnknownCallerError, WrongTypeError, result_name, result_text)

__version__ = "1.0.0"

__all__ = ["Client", "Library", "LibraryNotFoundError", "LibraryPath", "LIBRARY_ENV", "INI_ENV", "LOGIN_ENV",
           "PASSWORD_ENV", "MAX_VALUE_BYTES", "Action", "Notification", "NotificationHandler", "ValueType",
           "MemberType", "ValueInfo", "Watch", "Key", "Value", "OutOfRangeError", "versions", "adm_restart",
           "adm_close", "adm_dump", "adm_reload", "__version__"]
# The results and their exceptions.
__all__ += errors.__all__

_LibraryArgument = Union[LibraryPath, Library, None]


def versions(library: _LibraryArgument = None) -> "tuple[str, str]":
    """Returns (library version "a.b.c.d", server version); the server's is asked over a temporary
    connection."""
    return Library.load(library).versions()


def _admin(function: str, login: str, password: str, *param: Key, library: _LibraryArgument = None) -> None:
    from ._text import key_bytes, value_bytes
    lib = Library.load(library)
    lib.call(function, value_bytes(login, "login"), value_bytes(password, "password"),
             *[key_bytes(p, "parameter") for p in param], path=None)


def adm_restart(login: str, password: str, *, library: _LibraryArgument = None) -> None:
    """Administration: resets the server (every connection is closed; the tree stays)."""
    _admin("Adm_Restart", login, password, library=library)


def adm_close(login: str, password: str, *, library: _LibraryArgument = None) -> None:
    """Administration: stops the server."""
    _admin("Adm_Close", login, password, library=library)


def adm_dump(login: str, password: str, param: Key, *, library: _LibraryArgument = None) -> None:
    """Administration: the server writes its whole tree to a file of its data folder."""
    _admin("Adm_Dump", login, password, param, library=library)


def adm_reload(login: str, password: str, param: Key, *, library: _LibraryArgument = None) -> None:
    """Administration: the server replaces its whole tree by a file of its data folder."""
    _admin("Adm_Reload", login, password, param, library=library)
