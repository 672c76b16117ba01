"""The operator's settings that narrow the tools: what tools/list shows, what
a call of a hidden tool gets, and how bad values stop the program at start."""
import os
import subprocess

import pytest

from fakeapi import FakeApi
from mcp_session import program_path

# The tools whose request only reads (a GET), in catalogue order.
READING = ["list_apps", "app_logs", "app_env_list", "domains_list", "domains_probe",
           "list_deploys", "list_jobs", "job_log", "probe_apps", "uptime_summary",
           "backup_log", "backup_coverage", "certs_list", "nodes", "nodes_types",
           "status", "activity"]

LIST = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n'
LIST_PREFIX = b'{"id":1,"jsonrpc":"2.0","result":{"tools":['
LIST_SUFFIX = b']}}\n'


def run(env, stdin=LIST):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KELVANE_API_TOKEN": "t0ken"}
    full_env.update(env)
    return subprocess.run([program_path()], input=stdin, env=full_env,
                          capture_output=True, timeout=20)


def catalogue_entries():
    """The raw bytes of each catalogue entry, by name, in catalogue order. An
    entry starts at ',{"name":"', which cannot occur inside a JSON string."""
    out = run({}).stdout
    assert out.startswith(LIST_PREFIX) and out.endswith(LIST_SUFFIX)
    pieces = out[len(LIST_PREFIX):-len(LIST_SUFFIX)].split(b',{"name":"')
    raw = [pieces[0]] + [b'{"name":"' + p for p in pieces[1:]]
    names = [p.split(b'"')[3].decode() for p in raw]
    assert len(names) == 47
    return dict(zip(names, raw))


ALL = "all"

# Settings and the tools they leave listed; the order of the list is always
# the catalogue's, whatever the order of KELVANE_TOOLS.
LISTED = [
    ({"KELVANE_READ_ONLY": "", "KELVANE_TOOLS": ""}, ALL),
    ({"KELVANE_READ_ONLY": "0"}, ALL),
    ({"KELVANE_READ_ONLY": "false"}, ALL),
    ({"KELVANE_READ_ONLY": "1"}, READING),
    ({"KELVANE_READ_ONLY": "true"}, READING),
    ({"KELVANE_TOOLS": "status, delete_app ,list_apps"}, ["list_apps", "delete_app", "status"]),
    ({"KELVANE_TOOLS": "restart_app\t,restart_app"}, ["restart_app"]),
    ({"KELVANE_READ_ONLY": "1", "KELVANE_TOOLS": "status,delete_app,nodes_power,app_logs"},
     ["app_logs", "status"]),
    ({"KELVANE_READ_ONLY": "true", "KELVANE_TOOLS": "delete_app"}, []),
]


@pytest.mark.parametrize("env,expected", LISTED)
def test_settings_choose_the_listed_tools(env, expected):
    entries = catalogue_entries()
    names = list(entries) if expected == ALL else expected
    done = run(env)
    assert (done.returncode, done.stderr) == (0, b"")
    # Each remaining entry keeps its exact bytes.
    assert done.stdout == LIST_PREFIX + b",".join(entries[n] for n in names) + LIST_SUFFIX


def call_line(name, id_=2):
    return (b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s",'
            b'"arguments":{"app":"shop"}}}' % (id_, name.encode()))


def error_line(message, id_=2):
    return b'{"error":{"code":-32602,"message":"%s"},"id":%d,"jsonrpc":"2.0"}' % (
        message.encode(), id_)


# (settings, tool called, the one reply line)
HIDDEN_CALLS = [
    ({"KELVANE_READ_ONLY": "1"}, "delete_app",
     error_line("tool hidden by KELVANE_READ_ONLY: delete_app")),
    ({"KELVANE_TOOLS": "status"}, "list_apps",
     error_line("tool hidden by KELVANE_TOOLS: list_apps")),
    ({"KELVANE_READ_ONLY": "true", "KELVANE_TOOLS": "status"}, "restart_app",
     error_line("tool hidden by KELVANE_READ_ONLY and KELVANE_TOOLS: restart_app")),
    # A name that is no tool stays an unknown tool, not a hidden one.
    ({"KELVANE_READ_ONLY": "1", "KELVANE_TOOLS": "status"}, "delete_apps",
     error_line("unknown tool: delete_apps")),
]


@pytest.mark.parametrize("env,tool,reply", HIDDEN_CALLS)
def test_a_hidden_tool_is_refused_without_a_request(env, tool, reply):
    with FakeApi() as api:
        # A published tool called afterwards shows that requests do get through.
        stdin = call_line(tool) + b"\n" + call_line("status", 3) + b"\n"
        done = run(dict(env, KELVANE_API_URL=api.url), stdin)
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout.split(b"\n")[0] == reply
        assert [(r.method, r.target) for r in api.requests] == [("GET", "/api/status")]


# Settings that stop the program at start, with their line on standard error.
BAD_SETTINGS = [
    ({"KELVANE_READ_ONLY": "yes"},
     b'kelvane-mcp: KELVANE_READ_ONLY="yes" is not one of 1, true, 0, false\n'),
    ({"KELVANE_READ_ONLY": "True"},
     b'kelvane-mcp: KELVANE_READ_ONLY="True" is not one of 1, true, 0, false\n'),
    ({"KELVANE_TOOLS": "list_apps,lst_apps"},
     b'kelvane-mcp: unknown tool "lst_apps" in KELVANE_TOOLS\n'),
    ({"KELVANE_TOOLS": "list_apps,,status"},
     b'kelvane-mcp: empty tool name in KELVANE_TOOLS="list_apps,,status"\n'),
    ({"KELVANE_TOOLS": "list_apps\n"},
     b'kelvane-mcp: unknown tool "list_apps\\x0A" in KELVANE_TOOLS\n'),
    # The token is checked first; of the two settings, read-only first.
    ({"KELVANE_API_TOKEN": "", "KELVANE_READ_ONLY": "yes"},
     b"kelvane-mcp: KELVANE_API_TOKEN is required (kelvane api-token on the control node)\n"),
    ({"KELVANE_READ_ONLY": "2", "KELVANE_TOOLS": "nope"},
     b'kelvane-mcp: KELVANE_READ_ONLY="2" is not one of 1, true, 0, false\n'),
]


@pytest.mark.parametrize("env,stderr", BAD_SETTINGS)
def test_a_bad_setting_stops_the_start(env, stderr, tmp_path):
    stdin_file = tmp_path / "stdin"
    stdin_file.write_bytes(LIST)
    full_env = {"KELVANE_API_TOKEN": "t0ken"}
    full_env.update(env)
    with open(stdin_file, "rb") as stdin:
        done = subprocess.run([program_path()], stdin=stdin, env=full_env,
                              capture_output=True, timeout=20)
        # The child shared this file offset: it read nothing.
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == 0
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", stderr)
