"""Shared fixtures: the program under test, run over stdio."""
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from mcp_session import McpSession, program_path  # noqa: E402


@pytest.fixture
def mcp_factory():
    """Starts sessions of the program and stops them after the test."""
    sessions = []

    def start(**kwargs):
        session = McpSession(**kwargs)
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.close()


@pytest.fixture(scope="session")
def binary():
    return program_path()


GOLDEN_TOOLS_LIST = os.path.join(os.path.dirname(__file__), "..", "data", "tools_list.json")


def golden_tools_list():
    """The tools/list result exactly as served. The file holds one tool per
    line; those line feeds are the only bytes it adds to the wire form."""
    with open(GOLDEN_TOOLS_LIST, "rb") as f:
        return f.read().replace(b"\n", b"")


def run_once(stdin_bytes, env=None, timeout=20):
    """Runs the program to completion on the given input."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full_env.update(env if env is not None else {"KELVANE_API_TOKEN": "t0ken"})
    return subprocess.run([program_path()], input=stdin_bytes, env=full_env,
                          capture_output=True, timeout=timeout)


@pytest.fixture(scope="session")
def cert(tmp_path_factory):
    """A throwaway self-signed certificate for 127.0.0.1: (certfile, keyfile)."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    where = tmp_path_factory.mktemp("tls")
    certfile, keyfile = str(where / "cert.pem"), str(where / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", keyfile, "-out", certfile],
                   check=True, capture_output=True, timeout=60)
    return certfile, keyfile
