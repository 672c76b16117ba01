"""The command line: --help and --version for a person at a terminal, and a
refusal of anything else."""
import os
import subprocess

import pytest

from mcp_session import program_path


def run(args, tmp_path):
    """Runs with `args`, no token and a file on standard input; returns the
    completed process and whether any input was read."""
    stdin_file = tmp_path / "stdin"
    stdin_file.write_bytes(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
    with open(stdin_file, "rb") as stdin:
        done = subprocess.run([program_path()] + args, stdin=stdin, env={},
                              capture_output=True, timeout=20)
        read = os.lseek(stdin.fileno(), 0, os.SEEK_CUR) != 0
    return done, read


VERSION = b"kelvane-mcp 1.0.0\n"


def unknown(arg):
    return b"kelvane-mcp: unknown argument " + arg + b" (see kelvane-mcp --help)\n"


# (arguments, exit status, standard output, standard error)
COMMAND_LINES = [
    (["--version"], 0, VERSION, b""),
    (["--version", "--help"], 0, VERSION, b""),
    (["-h"], 2, b"", unknown(b'"-h"')),
    (["--Version"], 2, b"", unknown(b'"--Version"')),
    (["version"], 2, b"", unknown(b'"version"')),
    (["--version", "extra"], 2, b"", unknown(b'"extra"')),
    (["--help", "--bogus", "-x"], 2, b"", unknown(b'"--bogus"')),
    ([""], 2, b"", unknown(b'""')),
    (["a\nb\"c"], 2, b"", unknown(b'"a\\x0Ab\\"c"')),
]


@pytest.mark.parametrize("args,status,stdout,stderr", COMMAND_LINES)
def test_command_line(args, status, stdout, stderr, tmp_path):
    done, read = run(args, tmp_path)
    assert (done.returncode, done.stdout, done.stderr, read) == (status, stdout, stderr, False)


def test_help(tmp_path):
    done, read = run(["--help"], tmp_path)
    assert (done.returncode, done.stderr, read) == (0, b"", False)
    text = done.stdout.decode()
    assert text.startswith("Usage: kelvane-mcp [--help | --version]\n")
    for needed in ["KELVANE_API_TOKEN", "KELVANE_API_URL", "KELVANE_READ_ONLY", "KELVANE_TOOLS",
                   "Exit status:", "  0  ", "  1  ", "  2  ", "/usr/share/doc/kelvane-mcp"]:
        assert needed in text
    assert max(len(line) for line in text.splitlines()) <= 80
