"""Result codes of the library and of the reference server, and the exceptions that carry them.

Every function of the C interface (except SHDC_IsConnected) returns a result code. Codes 0 to 7
are the library's own; any other value is the server's result, passed through unchanged. The
codes 101 to 119 are those of the reference server, shd-server (server/README.md); another
server may answer others, which still raise ShdcError with the number and a generic name.
"""

import enum

__all__ = ["Result", "ShdcError", "result_name", "result_text"]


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


def result_name(code):
    """The name of a result code ("PATH_NOT_FOUND"), or "RESULT_<n>" for a code it does not know."""
    try:
        return Result(code).name
    except ValueError:
        return "RESULT_%d" % code


def result_text(code):
    """A short English text for a result code."""
    try:
        return _TEXTS[Result(code)]
    except ValueError:
        return "result %d of the server" % code


class ShdcError(Exception):
    """A call of the library returned a result other than 0.

    Attributes: ``result`` (the number), ``name`` (as in :class:`Result`), ``text`` (short English
    text) and ``function`` (the C function that returned it). Each known code has a subclass
    (``PathNotFoundError`` for 103, ...), so ``except shdcli.PathNotFoundError`` works;
    ``ShdcError.for_result`` picks it.
    """

    result = None

    def __init__(self, result, function=""):
        self.result = int(result)
        self.name = result_name(self.result)
        self.text = result_text(self.result)
        self.function = function
        where = function + ": " if function else ""
        super().__init__("%s%d %s: %s" % (where, self.result, self.name, self.text))

    def __reduce__(self):
        return (ShdcError.for_result, (self.result, self.function))

    @staticmethod
    def for_result(result, function=""):
        """The exception (of the subclass for the code, when there is one) for a result."""
        cls = _CLASSES.get(int(result), ShdcError)
        return cls(result, function)


def _class_name(name):
    return "".join(part.capitalize() for part in name.split("_")) + "Error"


_CLASSES = {}
for _code in Result:
    if _code == Result.OK:
        continue
    _cls = type(_class_name(_code.name), (ShdcError,), {
        "__doc__": "Result %d %s: %s." % (_code, _code.name, _TEXTS[_code]),
        "__module__": __name__,
    })
    _CLASSES[int(_code)] = _cls
    globals()[_cls.__name__] = _cls
    __all__.append(_cls.__name__)
del _code, _cls
