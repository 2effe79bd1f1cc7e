"""Connection settings given as Client keywords, and the private settings file made of them.

The library reads its settings once, at its first call, from the file that $SHDCLI_INI names (or
SHDCli.ini beside the library file). A Client given connection keywords writes them to a private
file (mode 0600 in a folder of mode 0700), names it in $SHDCLI_INI for the library's first call
only, and removes it right after: the library has read it by then and never reads it again. No
login or password goes into that file.
"""

import math
import os
import shutil
import tempfile
from typing import Dict, Mapping, NamedTuple, Optional, Set, Tuple, Union

__all__ = ["Settings", "INI_ENV", "server_address_of_file"]

#: Environment variable through which the library is told which settings file to read.
INI_ENV = "SHDCLI_INI"

# The library's defaults, for the server address named in error messages.
_DEFAULT_HOST = "127.0.0.1"
_DEFAULT_PORT = 55000
# The library reads lines of at most 4095 bytes, texts of at most 254 bytes (its TLS key password
# 1023, its CA file 4095): longer ones would be cut without notice, so they are refused here.
_LINE_MAX = 4095
_TEXT_MAX = 254
# Keys that `options=` may set besides the keywords (the keywords' own keys are refused there).
_OPTION_KEYS = ("CLI_RETRY", "CLI_KEEP_ALIVE", "THREAD_WAITEND_NB_MS_TIMEOUT", "LOG", "CLI_ADDR", "CLI_PORT",
                "CLI_TO", "SSL_KEY_PASSWORD")
_OPTION_LIMITS = {"SSL_KEY_PASSWORD": 1023}

OptionValue = Union[str, int, bool]


def _setting_text(value: str, what: str, limit: int = _TEXT_MAX) -> str:
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))
    if any(c in value for c in "\0\r\n"):
        raise ValueError("%s must not hold a line break or NUL" % what)
    if value != value.strip(" \t") or value[:1] in ("'", '"'):
        # The library trims blanks and one pair of quotes around a setting.
        raise ValueError("%s must not begin or end with a blank or a quote" % what)
    if len(value.encode("utf-8")) > limit:
        raise ValueError("%s is longer than the library's %d bytes" % (what, limit))
    return value


def _setting_int(value: object, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (what, low, high, value))
    return value


class Settings(NamedTuple):
    """The library's settings as given by a Client's keywords (keys in the library's names).

    ``keys`` holds (key, text) pairs in a fixed order; keys not given keep the library's defaults.
    Two Settings are the same request when their keys are.
    """

    keys: Tuple[Tuple[str, str], ...]

    @classmethod
    def from_arguments(cls, host: Optional[str] = None, port: Optional[int] = None, tls: Optional[bool] = None,
                       ca_file: Union[str, "os.PathLike[str]", None] = None, timeout: Optional[float] = None,
                       compression: Optional[int] = None,
                       options: Optional[Mapping[str, OptionValue]] = None) -> Optional["Settings"]:
        """Checks the keywords and returns their Settings, or None when none was given."""
        keys: Dict[str, str] = {}
        if host is not None:
            if _setting_text(host, "host") == "":
                raise ValueError("host must not be empty")
            keys["SRV_ADDR"] = host
        if port is not None:
            keys["SRV_PORT"] = str(_setting_int(port, "port", 1, 65535))
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError("timeout must be a number of seconds, not %s" % type(timeout).__name__)
            if not 0 <= timeout < 2 ** 31 or math.isnan(timeout):
                raise ValueError("timeout must be from 0 (no limit) to 2**31 - 1 seconds, not %r" % timeout)
            # The library counts whole seconds: a fraction is rounded up, never down to "no limit".
            keys["SRV_TO"] = str(math.ceil(timeout))
        if tls is not None:
            if not isinstance(tls, bool):
                raise TypeError("tls must be bool, not %s" % type(tls).__name__)
            keys["WITH_SSL"] = "1" if tls else "0"
        if ca_file is not None:
            path = os.path.abspath(os.fspath(ca_file))  # the library reads it from another folder
            keys["SSL_CA_FILE"] = _setting_text(path, "ca_file", _LINE_MAX - len("SSL_CA_FILE=") - 1)
        if compression is not None:
            keys["COMPRESSION_LEVEL"] = str(_setting_int(compression, "compression", 0, 9))
        for key, value in (options or {}).items():
            if not isinstance(key, str):
                raise TypeError("option names must be str, not %s" % type(key).__name__)
            name = key.upper()
            if name not in _OPTION_KEYS:
                raise ValueError("unknown option %r: options may set %s (the others are keywords)"
                                 % (key, ", ".join(_OPTION_KEYS)))
            if isinstance(value, bool):
                text = "1" if value else "0"
            elif isinstance(value, int):
                text = str(_setting_int(value, key, 0, 2 ** 31 - 1))
            else:
                text = _setting_text(value, key, _OPTION_LIMITS.get(name, _TEXT_MAX))
            keys[name] = text
        if not keys:
            return None
        return cls(tuple(sorted(keys.items())))

    @property
    def server_address(self) -> str:
        """The "host:port" of the registry server these settings name."""
        values = dict(self.keys)
        return "%s:%s" % (values.get("SRV_ADDR", _DEFAULT_HOST), values.get("SRV_PORT", _DEFAULT_PORT))

    def describe(self) -> str:
        """The keys as text for messages (a key password shows as "***")."""
        return ", ".join("%s=%s" % (k, "***" if k == "SSL_KEY_PASSWORD" else v) for k, v in self.keys) or "none"

    def write_private_file(self) -> str:
        """Writes the settings to a new file only this user can read; returns its path. The caller
        removes it with remove_private_file once the library has read it."""
        folder = tempfile.mkdtemp(prefix="shdcli-settings-")  # mode 0700
        path = os.path.join(folder, "SHDCli.ini")
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(descriptor, "w", encoding="utf-8") as out:
                out.write("[SHDCli]\n")
                for key, value in self.keys:
                    out.write("%s=%s\n" % (key, value))
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        return path

    @staticmethod
    def remove_private_file(path: str) -> None:
        """Removes a file made by write_private_file, with its folder."""
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)


def server_address_of_file(path: str) -> str:
    """The "host:port" that a settings file names (the library's defaults for what it lacks), read as
    the library reads it; only for messages."""
    host, port = _DEFAULT_HOST, str(_DEFAULT_PORT)
    try:
        with open(path, encoding="utf-8", errors="replace") as ini:
            section = None
            seen: Set[str] = set()
            for raw in ini:
                line = raw.strip("\r\n").strip(" \t")
                if not line or line.startswith(";"):
                    continue
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1].lower()
                elif section == "shdcli" and "=" in line:
                    key, value = (part.strip(" \t") for part in line.split("=", 1))
                    value = value[1:-1] if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"" else value
                    # The library takes a key's first line.
                    if key.upper() == "SRV_ADDR" and "SRV_ADDR" not in seen:
                        host = value.strip(" ")
                    elif key.upper() == "SRV_PORT" and "SRV_PORT" not in seen:
                        port = value.strip(" ")
                    seen.add(key.upper())
    except OSError:
        pass
    return "%s:%s" % (host, port)
