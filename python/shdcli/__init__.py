"""Python access to the shared data registry through libSHDCli (ctypes, no build step).

    import shdcli
    with shdcli.Client("alice", "secret") as c:
        c.create_dir("/", "plant")
        c.set("/plant", "speed", 42)
        print(c.get("/plant", "speed"))

The library file is found as ``Library.load`` says: an explicit ``library=`` path, else
$SHDCLI_LIBRARY, else the library installed beside this package, else ``libSHDCli.so.1``
through the dynamic loader. See python/README.md.
"""

from . import errors
from ._library import LIBRARY_ENV, Action, Library, LibraryNotFoundError, Notification
from .client import Client, MemberType, ValueInfo, ValueType, Watch
from .errors import *  # noqa: F401,F403  (Result, ShdcError and one subclass per result)
from .errors import Result, ShdcError, result_name, result_text

__all__ = ["Client", "Library", "LibraryNotFoundError", "LIBRARY_ENV", "Action", "Notification", "ValueType",
           "MemberType", "ValueInfo", "Watch", "versions", "adm_restart", "adm_close", "adm_dump",
           "adm_reload"] + list(errors.__all__)


def versions(library=None):
    """(library version "a.b.c.d", server version), the server's asked over a temporary connection."""
    return Library.load(library).versions()


def _admin(function, login, password, *param, library=None):
    from ._text import key_bytes, value_bytes
    lib = Library.load(library)
    lib.call(function, value_bytes(login, "login"), value_bytes(password, "password"),
             *[key_bytes(p, "parameter") for p in param])


def adm_restart(login, password, *, library=None):
    """Administration: reset the server (every connection is closed; the tree stays)."""
    _admin("Adm_Restart", login, password, library=library)


def adm_close(login, password, *, library=None):
    """Administration: stop the server."""
    _admin("Adm_Close", login, password, library=library)


def adm_dump(login, password, param, *, library=None):
    """Administration: the server writes its whole tree to a file of its data folder."""
    _admin("Adm_Dump", login, password, param, library=library)


def adm_reload(login, password, param, *, library=None):
    """Administration: the server replaces its whole tree by a file of its data folder."""
    _admin("Adm_Reload", login, password, param, library=library)
