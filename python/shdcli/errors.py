"""Result codes of the library and of the reference server, and the exceptions that carry them.

Every function of the C interface (except SHDC_IsConnected) returns a result code. Codes 0 to 7
are the library's own; any other value is the server's result, passed through unchanged. The
codes 101 to 119 are those of the reference server, shd-server (server/README.md); another
server may answer others, which still raise ShdcError with the number and a generic name.
"""

import enum
from typing import Any, Dict, List, Optional, Tuple, Type

__all__: List[str] = ["Result", "ShdcError", "SettingsConflictError", "result_name", "result_text",
                      "AllocationFailureError", "InvalidArgumentError", "NotInitialisedError",
                      "CommunicationFailureError", "NotAvailableError", "UnknownCallerError", "BufferTooSmallError",
                      "NotAuthenticatedError", "BadLoginError", "PathNotFoundError", "AlreadyExistsError",
                      "WrongTypeError", "AccessDeniedError", "ServerInvalidArgumentError", "NotEmptyError",
                      "IndexOutOfRangeError", "MalformedXmlError", "NotAdministratorError", "RefusedParameterError",
                      "FileErrorError", "TooLargeError", "RequestNotFoundError", "InternalErrorError",
                      "LimitReachedError", "StoreErrorError"]


class Result(enum.IntEnum):
    """Result codes. 0-7 come from the library, 101-119 from the reference server."""

    OK = 0
    ALLOCATION_FAILURE = 1
    INVALID_ARGUMENT = 2
    NOT_INITIALISED = 3
    COMMUNICATION_FAILURE = 4
    NOT_AVAILABLE = 5
    UNKNOWN_CALLER = 6
    BUFFER_TOO_SMALL = 7
    # The reference server's results.
    NOT_AUTHENTICATED = 101
    BAD_LOGIN = 102
    PATH_NOT_FOUND = 103
    ALREADY_EXISTS = 104
    WRONG_TYPE = 105
    ACCESS_DENIED = 106
    SERVER_INVALID_ARGUMENT = 108
    NOT_EMPTY = 109
    INDEX_OUT_OF_RANGE = 110
    MALFORMED_XML = 111
    NOT_ADMINISTRATOR = 112
    REFUSED_PARAMETER = 113
    FILE_ERROR = 114
    TOO_LARGE = 115
    REQUEST_NOT_FOUND = 116
    INTERNAL_ERROR = 117
    LIMIT_REACHED = 118
    STORE_ERROR = 119


_TEXTS = {
    Result.OK: "success",
    Result.ALLOCATION_FAILURE: "allocation failure",
    Result.INVALID_ARGUMENT: "invalid argument (refused by the library, nothing was sent)",
    Result.NOT_INITIALISED: "not initialised: the connection could not be set up",
    Result.COMMUNICATION_FAILURE: "communication failure with the server",
    Result.NOT_AVAILABLE: "not available (library not ready, or a local file that cannot be used)",
    Result.UNKNOWN_CALLER: "unknown caller ID (not connected)",
    Result.BUFFER_TOO_SMALL: "buffer too small",
    Result.NOT_AUTHENTICATED: "not authenticated: the server knows no such open connection "
                              "(after a server restart or reset, connect again)",
    Result.BAD_LOGIN: "unknown login or wrong password",
    Result.PATH_NOT_FOUND: "a directory of the path, or the named item, does not exist",
    Result.ALREADY_EXISTS: "an item of that name exists already",
    Result.WRONG_TYPE: "the value has another type than the operation needs",
    Result.ACCESS_DENIED: "the user lacks the right the operation needs",
    Result.SERVER_INVALID_ARGUMENT: "the server refused an empty or malformed name, path, rights text, "
                                    "type, value text, requested data or command",
    Result.NOT_EMPTY: "the directory is not empty (delete it with force)",
    Result.INDEX_OUT_OF_RANGE: "index out of range",
    Result.MALFORMED_XML: "the XML subtree document cannot be read",
    Result.NOT_ADMINISTRATOR: "the user is not an administrator",
    Result.REFUSED_PARAMETER: "the command parameter names a path outside the server's data folder",
    Result.FILE_ERROR: "the server cannot write or read the dump or reload file",
    Result.TOO_LARGE: "a name, value or document above the server's limits",
    Result.REQUEST_NOT_FOUND: "unknown notification request ID",
    Result.INTERNAL_ERROR: "internal error of the server",
    Result.LIMIT_REACHED: "too many open connections, or too many notification requests on one",
    Result.STORE_ERROR: "the server could not store the write (disk full, I/O error): nothing of it was applied",
}


def result_name(code: int) -> str:
    """Returns the name of a result code ("PATH_NOT_FOUND"), or "RESULT_<n>" for an unknown code."""
    try:
        return Result(code).name
    except ValueError:
        return "RESULT_%d" % code


def result_text(code: int) -> str:
    """Returns a short English text for a result code."""
    try:
        return _TEXTS[Result(code)]
    except ValueError:
        return "result %d of the server" % code


def _short_text(code: int) -> str:
    # "path not found" for PATH_NOT_FOUND: the name read as words, for one-line messages.
    try:
        return Result(code).name.lower().replace("_", " ")
    except ValueError:
        return "result of the server"


class SettingsConflictError(RuntimeError):
    """A Client asked for connection settings that the library of this process cannot take.

    The library reads its settings once per process, when it starts: every Client of one library
    file shares them. A Client with other connection keywords than the library was started with
    raises this error, naming both.
    """


def _doc(code: Result) -> str:
    return "Result %d %s: %s." % (code, code.name, _TEXTS[code])


class ShdcError(Exception):
    """A call of the library returned a result other than 0.

    Attributes: ``result`` (the number), ``name`` (as in :class:`Result`), ``text`` (a short English
    text), ``path`` (the registry path the call was about, or None), ``server`` ("host:port" of the
    registry server, or None when it is not known) and ``function`` (the C function that returned
    it). Each known code has a subclass (``PathNotFoundError`` for 103, ...), so ``except
    shdcli.PathNotFoundError`` works; ``ShdcError.for_result`` picks it. The message reads
    "Error 103 (path not found) for /a/b at 127.0.0.1:55000".
    """

    #: The result code of the subclass; None for ShdcError itself.
    code: Optional[Result] = None
    result: int
    name: str
    text: str
    path: Optional[str]
    server: Optional[str]
    function: str

    def __init__(self, result: int, function: str = "", path: Optional[str] = None,
                 server: Optional[str] = None) -> None:
        self.result = int(result)
        self.name = result_name(self.result)
        self.text = result_text(self.result)
        self.function = function
        self.path = path
        self.server = server
        message = "Error %d (%s)" % (self.result, _short_text(self.result))
        if path is not None:
            message += " for %s" % path
        if server is not None:
            message += " at %s" % server
        super().__init__(message)

    def __reduce__(self) -> Tuple[Any, Tuple[int, str, Optional[str], Optional[str]]]:
        return (ShdcError.for_result, (self.result, self.function, self.path, self.server))

    @staticmethod
    def for_result(result: int, function: str = "", path: Optional[str] = None,
                   server: Optional[str] = None) -> "ShdcError":
        """Returns the exception (of the subclass for the code, when there is one) for a result."""
        cls = _CLASSES.get(int(result), ShdcError)
        return cls(result, function, path, server)


class AllocationFailureError(ShdcError):
    __doc__ = _doc(Result.ALLOCATION_FAILURE)
    code = Result.ALLOCATION_FAILURE


class InvalidArgumentError(ShdcError):
    __doc__ = _doc(Result.INVALID_ARGUMENT)
    code = Result.INVALID_ARGUMENT


class NotInitialisedError(ShdcError):
    __doc__ = _doc(Result.NOT_INITIALISED)
    code = Result.NOT_INITIALISED


class CommunicationFailureError(ShdcError):
    __doc__ = _doc(Result.COMMUNICATION_FAILURE)
    code = Result.COMMUNICATION_FAILURE


class NotAvailableError(ShdcError):
    __doc__ = _doc(Result.NOT_AVAILABLE)
    code = Result.NOT_AVAILABLE


class UnknownCallerError(ShdcError):
    __doc__ = _doc(Result.UNKNOWN_CALLER)
    code = Result.UNKNOWN_CALLER


class BufferTooSmallError(ShdcError):
    __doc__ = _doc(Result.BUFFER_TOO_SMALL)
    code = Result.BUFFER_TOO_SMALL


class NotAuthenticatedError(ShdcError):
    __doc__ = _doc(Result.NOT_AUTHENTICATED)
    code = Result.NOT_AUTHENTICATED


class BadLoginError(ShdcError):
    __doc__ = _doc(Result.BAD_LOGIN)
    code = Result.BAD_LOGIN


class PathNotFoundError(ShdcError):
    __doc__ = _doc(Result.PATH_NOT_FOUND)
    code = Result.PATH_NOT_FOUND


class AlreadyExistsError(ShdcError):
    __doc__ = _doc(Result.ALREADY_EXISTS)
    code = Result.ALREADY_EXISTS


class WrongTypeError(ShdcError):
    __doc__ = _doc(Result.WRONG_TYPE)
    code = Result.WRONG_TYPE


class AccessDeniedError(ShdcError):
    __doc__ = _doc(Result.ACCESS_DENIED)
    code = Result.ACCESS_DENIED


class ServerInvalidArgumentError(ShdcError):
    __doc__ = _doc(Result.SERVER_INVALID_ARGUMENT)
    code = Result.SERVER_INVALID_ARGUMENT


class NotEmptyError(ShdcError):
    __doc__ = _doc(Result.NOT_EMPTY)
    code = Result.NOT_EMPTY


class IndexOutOfRangeError(ShdcError):
    __doc__ = _doc(Result.INDEX_OUT_OF_RANGE)
    code = Result.INDEX_OUT_OF_RANGE


class MalformedXmlError(ShdcError):
    __doc__ = _doc(Result.MALFORMED_XML)
    code = Result.MALFORMED_XML


class NotAdministratorError(ShdcError):
    __doc__ = _doc(Result.NOT_ADMINISTRATOR)
    code = Result.NOT_ADMINISTRATOR


class RefusedParameterError(ShdcError):
    __doc__ = _doc(Result.REFUSED_PARAMETER)
    code = Result.REFUSED_PARAMETER


class FileErrorError(ShdcError):
    __doc__ = _doc(Result.FILE_ERROR)
    code = Result.FILE_ERROR


class TooLargeError(ShdcError):
    __doc__ = _doc(Result.TOO_LARGE)
    code = Result.TOO_LARGE


class RequestNotFoundError(ShdcError):
    __doc__ = _doc(Result.REQUEST_NOT_FOUND)
    code = Result.REQUEST_NOT_FOUND


class InternalErrorError(ShdcError):
    __doc__ = _doc(Result.INTERNAL_ERROR)
    code = Result.INTERNAL_ERROR


class LimitReachedError(ShdcError):
    __doc__ = _doc(Result.LIMIT_REACHED)
    code = Result.LIMIT_REACHED


class StoreErrorError(ShdcError):
    __doc__ = _doc(Result.STORE_ERROR)
    code = Result.STORE_ERROR


_CLASSES: Dict[int, Type[ShdcError]] = {int(cls.code): cls for cls in ShdcError.__subclasses__()
                                         if cls.code is not None}
