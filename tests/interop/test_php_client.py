"""PHP's SoapClient (Debian's php-cli and php-soap) as a client of shd-server, built from the WSDL
that shd-server serves: a session of connect, each value type with non-ASCII text, a wrong
password (102), a missing value (103) and disconnect."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def test_php_soap_client_session(server, session_steps):
    run = subprocess.run(["php", os.path.join(HERE, "php_session.php"), "http://127.0.0.1:%d/?wsdl" % server.port],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    steps = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
    assert steps == session_steps, run.stdout + run.stderr
