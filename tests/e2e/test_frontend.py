"""Start-up, the line loop, dispatch and the catalogue, seen from the client's
side of standard input and output."""
import json
import os
import signal
import subprocess

import pytest

from conftest import golden_tools_list, run_once
from mcp_session import program_path

TOKEN_MISSING = (b"kelvane-mcp: KELVANE_API_TOKEN is required "
                 b"(kelvane api-token on the control node)\n")
INITIALIZE_1 = (b'{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},'
                b'"protocolVersion":"2025-06-18","serverInfo":{"name":"kelvane-mcp",'
                b'"version":"1.0.0"}}}')
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"id":1,"jsonrpc":"2.0","result":{}}'


def lines_out(stdin_bytes, **kwargs):
    done = run_once(stdin_bytes, **kwargs)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    return done.stdout.split(b"\n")[:-1] if done.stdout else []


@pytest.mark.parametrize("env", [{}, {"KELVANE_API_TOKEN": ""}])
def test_missing_token_stops_at_start(env):
    done = run_once(PING + b"\n", env=env)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", TOKEN_MISSING)


def test_blank_token_is_accepted():
    assert lines_out(PING + b"\n", env={"KELVANE_API_TOKEN": " "}) == [PONG]


# One input line and the exact line it must produce (None: no output at all).
DISPATCH = [
    (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}}',
     INITIALIZE_1),
    (b'{"jsonrpc":"2.0","id":1,"method":"initialize"}', INITIALIZE_1),
    (b'{"jsonrpc":"2.0","method":"ping"}', b'{"id":null,"jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":"p1","method":"ping"}', b'{"id":"p1","jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":null,"method":"Ping"}',
     b'{"error":{"code":-32601,"message":"method not found: Ping"},"id":null,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","method":"Ping"}', None),
    (b'{"jsonrpc":"2.0","id":3,"method":"Ping"}',
     b'{"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":7}',
     b'{"error":{"code":-32601,"message":"method not found: "},"id":7,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":7,"method":"notifications/initialized"}', None),
    (b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}', None),
    (b'{"jsonrpc":"2.0","method":"tools/call"}',
     b'{"error":{"code":-32602,"message":"invalid tools/call params"},"id":null,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status","arguments":[]}}',
     b'{"error":{"code":-32602,"message":"invalid tools/call params"},"id":2,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}}',
     b'{"error":{"code":-32602,"message":"invalid tools/call params"},"id":2,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","arguments":{"n":1e400}}}',
     b'{"error":{"code":-32602,"message":"invalid tools/call params"},"id":2,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":null}',
     b'{"error":{"code":-32602,"message":"unknown tool: "},"id":2,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"Name":"List_apps"}}',
     b'{"error":{"code":-32602,"message":"unknown tool: List_apps"},"id":2,"jsonrpc":"2.0"}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps "}}',
     b'{"error":{"code":-32602,"message":"unknown tool: list_apps "},"id":2,"jsonrpc":"2.0"}'),
    # The id comes back as the value the client wrote, compacted.
    (b'{"jsonrpc":"2.0","id":{ "a" : [1, 2] },"method":"ping"}',
     b'{"id":{"a":[1,2]},"jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":"a<b","method":"ping"}',
     b'{"id":"a\\u003cb","jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":1.50,"method":"ping"}', b'{"id":1.50,"jsonrpc":"2.0","result":{}}'),
    # Keys match without regard to case; escapes in the method are resolved.
    (b'{"jsonrpc":"2.0","ID":4,"Method":"ping"}', b'{"id":4,"jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":4,"method":"p\\u0069ng"}', b'{"id":4,"jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"1.0","id":4,"method":"ping"}', b'{"id":4,"jsonrpc":"2.0","result":{}}'),
    # Lines that do not decode as one request object get no reply.
    (b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]', None),
    (b'"ping"', None),
    (b'null', None),
    (PING + PING, None),
    (b'{"jsonrpc":2,"id":1,"method":"ping"}', None),
    (b'\xef\xbb\xbf' + PING, None),
    (b'{"jsonrpc":"2.0","id":1,"method":"ping"', None),
]


@pytest.mark.parametrize("line,expected", DISPATCH)
def test_dispatch(line, expected):
    assert lines_out(line + b"\n") == ([] if expected is None else [expected])


def test_loop_framing():
    # CR LF endings, blank and white-space lines, and a final line without a
    # line feed; replies come in input order.
    stdin = (b"\r\n   \t\n\xc2\xa0\n" + PING + b"\r\n"
             + PING.replace(b'"id":1', b'"id":2') + b"  \n"
             + PING.replace(b'"id":1', b'"id":3'))
    assert lines_out(stdin) == [PONG, PONG.replace(b"1", b"2"), PONG.replace(b"1", b"3")]


LIMIT = 1024 * 1024


def padded(message, length):
    return message + b" " * (length - len(message))


def test_longest_line_is_handled():
    assert lines_out(padded(PING, LIMIT - 1) + b"\n") == [PONG]
    assert lines_out(padded(PING, LIMIT - 1)) == [PONG]


@pytest.mark.parametrize("final_lf", [True, False])
def test_over_long_line_ends_the_session_with_an_error(final_lf):
    stdin = PING + b"\n" + padded(PING, LIMIT) + (b"\n" if final_lf else b"") + PING + b"\n"
    done = run_once(stdin)
    assert done.returncode == 1
    assert done.stdout == PONG + b"\n"
    assert done.stderr == b"kelvane-mcp: input line exceeds 1048575 bytes\n"


def test_replies_are_not_buffered(mcp_factory):
    session = mcp_factory()
    for n in range(3):
        assert session.request("ping") == {"id": n + 1, "jsonrpc": "2.0", "result": {}}


def test_closed_output_ends_the_process_by_broken_pipe():
    proc = subprocess.Popen([program_path()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={"KELVANE_API_TOKEN": "t"})
    proc.stdout.close()
    try:
        proc.stdin.write(PING + b"\n")
        proc.stdin.flush()
        proc.wait(timeout=10)
    finally:
        proc.stdin.close()
        proc.stderr.close()
    assert proc.returncode == -signal.SIGPIPE


def test_catalogue_is_served_whole_stable_and_as_in_the_golden_file(mcp_factory):
    session = mcp_factory()
    session.send_line(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
    first = session.read_line()
    session.send_line(b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}}')
    assert session.read_line() == first

    prefix, suffix = b'{"id":1,"jsonrpc":"2.0","result":', b"}"
    assert first.startswith(prefix) and first.endswith(suffix)
    served, golden = first[len(prefix):-len(suffix)], golden_tools_list()
    # Decoded first, for a readable difference; then the bytes: escapes,
    # member order, required order.
    assert json.loads(served)["tools"] == json.loads(golden)["tools"]
    assert served == golden


def run_with_small_stack(stdin_bytes, stack_bytes=256 * 1024):
    """Runs the program with a stack far smaller than 10,000 nested frames
    would need, so any recursion along the input's nesting crashes it."""
    import resource

    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_bytes, stack_bytes))

    done = subprocess.run([program_path()], input=stdin_bytes, capture_output=True,
                          env={"KELVANE_API_TOKEN": "t", "KELVANE_API_URL": "http://127.0.0.1:9"},
                          preexec_fn=limit_stack, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split(b"\n")[:-1]


def test_deep_nesting_is_handled_without_recursion():
    # The request object is the first level, so its id may nest 9,999 deeper.
    deep = b"[" * 9999 + b"]" * 9999
    too_deep = b"[" * 10000 + b"]" * 10000
    # Line, params and arguments objects take three levels.
    arguments = b'{"app":"a","host":"h","proxied":' + b'{"k":' * 9997 + b"1" + b"}" * 9997 + b"}"
    stdin = (b'{"jsonrpc":"2.0","id":' + deep + b',"method":"ping"}\n'
             + b'{"jsonrpc":"2.0","id":' + too_deep + b',"method":"ping"}\n'
             + b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"domains_proxy",'
             b'"arguments":' + arguments + b'}}\n')
    lines = run_with_small_stack(stdin)
    assert len(lines) == 2  # the line nested 10,001 levels deep does not decode
    assert lines[0] == b'{"id":' + deep + b',"jsonrpc":"2.0","result":{}}'
    # The nested arguments were decoded, copied into the body, written and
    # dropped; the call fails only because nothing listens on port 9.
    result = json.loads(lines[1])["result"]
    assert result["isError"] is True
    assert result["content"][0]["text"].startswith(
        'Post "http://127.0.0.1:9/api/apps/a/domains/h/proxy": ')
