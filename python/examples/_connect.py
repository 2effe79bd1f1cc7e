"""Connection arguments shared by the examples: --host, --port, --tls, --ca-file, --timeout.

The login and password come from $SHDCLI_LOGIN and $SHDCLI_PASSWORD, which Client reads itself,
so that the password is neither typed on the command line nor kept in a file.
"""

import argparse
from typing import Any, Dict, List, Optional


def client_arguments(description: str, argv: Optional[List[str]] = None) -> Dict[str, Any]:
    """Parses the command line and returns the keyword arguments for shdcli.Client."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1", help="registry server address (127.0.0.1)")
    parser.add_argument("--port", type=int, default=55000, help="registry server port (55000)")
    parser.add_argument("--tls", action="store_true", help="HTTPS to the server (default: plain HTTP)")
    parser.add_argument("--ca-file", help="PEM file of trusted authorities, with --tls")
    parser.add_argument("--timeout", type=float, default=10, help="seconds per exchange with the server (10)")
    options = parser.parse_args(argv)
    return {"host": options.host, "port": options.port, "tls": options.tls, "ca_file": options.ca_file,
            "timeout": options.timeout}
