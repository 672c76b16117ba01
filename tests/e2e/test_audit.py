"""The audit line: one per tool call on stdio and over HTTP, in both formats,
for each way a call can end, with exactly the fields it must carry and none
of the values it must not; and the audit file."""
import json
import os
import re
import socket
import stat
import threading

import pytest

from fakeapi import FakeApi, Reply, free_port
from conftest import run_once
from http_server import HttpServer, post_headers, send_request
from mcp_session import McpSession
from test_confirm import YES, ask, retry
from test_http import era_headers
from test_modern import META

API_TOKEN = "api-t0ken"
CLIENT_TOKEN = "alice-s3cret"
PASSWORD = "pa55w0rd-not-for-logs"
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = "00-%s-00f067aa0ba902b7-01" % TRACE_ID
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
TEXT_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
BIG = 4 * 1024 * 1024 + 1


def unquote(value):
    if not value.startswith('"'):
        return value
    out, i, inner = [], 0, value[1:-1]
    while i < len(inner):
        if inner[i] == "\\" and inner[i + 1] == "x":
            out.append(chr(int(inner[i + 2:i + 4], 16)))
            i += 4
        elif inner[i] == "\\":
            out.append(inner[i + 1])
            i += 2
        else:
            out.append(inner[i])
            i += 1
    return "".join(out)


def parse(line, log_format):
    """The fields of one line as texts, "-" for none: both formats alike."""
    if log_format == "json":
        fields = json.loads(line)
        return {k: "-" if v is None else str(v) for k, v in fields.items()}
    time, rest = line.split(" ", 1)
    fields = {"time": time}
    for key, value in TEXT_FIELD.findall(rest):
        fields[key] = value if value == "-" else unquote(value)
    if fields.get("id", "-") != "-":
        fields["id"] = str(json.loads(fields["id"]))  # written as it came, a JSON value
    # Nothing but fields after the time: a value cannot open a field of its own.
    assert " ".join("%s=%s" % pair for pair in TEXT_FIELD.findall(rest)) == rest
    return fields


class Stdio:
    def __init__(self, workdir, api_url, env):
        self.session = McpSession(api_url=api_url, token=API_TOKEN, extra_env=env)

    def post(self, body, headers, wait=10):
        self.session.send_line(body)
        return self.session.read_line(timeout=wait)

    def send_only(self, body, headers):
        self.session.send_line(body)

    def cancel(self, id_):
        self.session.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id_}})

    def log(self):
        self.session.proc.stdin.close()
        assert self.session.proc.wait(timeout=10) == 0
        return self.session.proc.stderr.read().decode("utf-8", "replace").splitlines()

    def stop(self):
        if self.session.proc.poll() is None:
            self.session.proc.kill()
            self.session.proc.wait()


class Http:
    def __init__(self, workdir, api_url, env):
        self.server = HttpServer(workdir, api_url=api_url, env=env)
        self.held = None

    def post(self, body, headers, wait=10):
        conn = self.server.connect(timeout=wait)
        try:
            return self.server.post(body, headers, token=CLIENT_TOKEN, conn=conn).body.rstrip(b"\n")
        finally:
            conn.close()

    def send_only(self, body, headers):
        self.held = self.server.connect()
        send_request(self.held, "POST", "/mcp", body, post_headers(headers, CLIENT_TOKEN))

    def cancel(self, id_):
        self.held.close()  # a modern client that leaves has cancelled its call

    def log(self):
        assert self.server.close() == 0
        return self.server.log_lines()

    def stop(self):
        self.server.close()


@pytest.fixture
def start():
    """Starts the program on a transport; whatever a failed test left running is stopped."""
    peers = []

    def make(kind, workdir, api_url, env):
        peers.append(TRANSPORTS[kind](workdir, api_url, env))
        return peers[-1]

    yield make
    for peer in peers:
        peer.stop()


TRANSPORTS = {"stdio": Stdio, "http": Http}


def audit_lines(lines, transport, log_format):
    if transport == "stdio":
        return lines  # nothing else is written there
    return [line for line in lines if parse(line, log_format)["method"] == "tools/call"]


def call_line(id_, tool, arguments, meta=None):
    params = {"name": tool, "arguments": arguments}
    full_meta = dict(META, **(meta or {}))
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": dict(params, _meta=full_meta)}).encode()


def expected(transport, **fields):
    """Every field of a call's line but its time and duration."""
    line = {"client": "alice" if transport == "http" else "stdio", "method": "tools/call", "era": "modern",
            "target": "-", "confirmation": "none", "api_method": "-", "api_path": "-", "api_status": "0",
            "outcome": "ok", "code": "-", "error": "-", "trace_id": "-"}
    if transport == "http":
        line["status"] = "200"
    line.update(fields)
    return line


def check_lines(lines, transport, log_format, wanted):
    got = [parse(line, log_format) for line in audit_lines(lines, transport, log_format)]
    for fields in got:
        assert TIME.fullmatch(fields.pop("time")), fields
        assert float(fields.pop("ms")) >= 0
    assert got == wanted
    text = "\n".join(lines)
    for secret in (API_TOKEN, CLIENT_TOKEN, PASSWORD):
        assert secret not in text


@pytest.fixture(params=["stdio", "http"])
def transport(request):
    return request.param


@pytest.fixture(params=["text", "json"])
def log_format(request):
    return request.param


def silent_listener():
    """A port that accepts connections and never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    return listener


# Each row: a call, what the control API does with it, and its line's fields
# beyond the defaults. The control API's part is the fake's reply, or what
# the program meets instead: a closed port, a certificate it does not trust,
# a peer that never completes the TLS handshake.
CASES = [
    pytest.param("shop", "delete_app", {"app": "shop"}, Reply(204, b""), {"traceparent": TRACEPARENT},
                 dict(target="shop", api_method="DELETE", api_path="/api/apps/shop", api_status="204",
                      trace_id=TRACE_ID), id="ok"),
    pytest.param(7, "app_env_set", {"app": "shop x\"y\n\u00e9", "key": "DB_PASSWORD", "value": PASSWORD},
                 Reply(500, b"boom"), None,
                 dict(target="shop x\"y\n\u00e9", api_method="POST",
                      api_path="/api/apps/shop%20x%22y%0A%C3%A9/env", api_status="500", outcome="tool_error"),
                 id="tool_error"),
    pytest.param(8, "app_logs", {"app": "shop", "runtime": True, "since": PASSWORD, "tail": 5}, Reply(200, b"[]"),
                 None, dict(target="shop", api_method="GET", api_path="/api/apps/shop/runtime-logs?tail&since",
                            api_status="200"), id="query-values-left-out"),
    pytest.param(9, "no_such_tool", {"password": PASSWORD}, None, None,
                 dict(outcome="refused", code="-32602"), id="refused"),
    pytest.param(10, "list_deploys", {"app": "shop"}, "closed", None,
                 dict(target="shop", api_method="GET", api_path="/api/apps/shop/deploys",
                      outcome="failed", error="connection"), id="connection"),
    pytest.param(11, "list_deploys", {"app": "shop"}, "tls", None,
                 dict(target="shop", api_method="GET", api_path="/api/apps/shop/deploys",
                      outcome="failed", error="tls"), id="tls"),
    pytest.param(12, "list_deploys", {"app": "shop"}, Reply(200, b"x" * BIG), None,
                 dict(target="shop", api_method="GET", api_path="/api/apps/shop/deploys",
                      api_status="200", outcome="failed", error="too_large"), id="too_large"),
    pytest.param(13, "list_deploys", {"app": "shop"}, Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
                 None, dict(target="shop", api_method="GET", api_path="/api/apps/shop/deploys",
                            outcome="failed", error="protocol"), id="protocol"),
    pytest.param(14, "list_deploys", {"app": "shop"}, "silent", None,
                 dict(target="shop", api_method="GET", api_path="/api/apps/shop/deploys",
                      outcome="failed", error="timeout"), id="timeout", marks=pytest.mark.slow),
]


@pytest.mark.parametrize("id_,tool,arguments,api_does,meta,fields", CASES)
def test_each_outcome_has_its_line(request, tmp_path, start, transport, log_format, id_, tool, arguments, api_does, meta,
                                   fields):
    listener = silent_listener() if api_does == "silent" else None
    # A certificate the program was not told to trust.
    with FakeApi(tls=request.getfixturevalue("cert") if api_does == "tls" else None) as api:
        if isinstance(api_does, Reply):
            api.script(api_does)
        url = api.url
        if api_does == "closed":
            url = "http://127.0.0.1:%d" % free_port()
        elif api_does == "silent":
            url = "https://127.0.0.1:%d" % listener.getsockname()[1]
        peer = start(transport, str(tmp_path), url, {"KELVANE_LOG_FORMAT": log_format})
        # The TLS handshake's own limit (10 s) is the quickest time-out to strike.
        reply = peer.post(call_line(id_, tool, arguments, meta), era_headers("tools/call", tool), wait=20)
        assert reply is not None
        lines = peer.log()
    if listener:
        listener.close()
    check_lines(lines, transport, log_format, [expected(transport, id=str(id_), tool=tool, **fields)])


def test_cancelled_call_has_its_line(tmp_path, start, transport, log_format):
    held = threading.Event()
    with FakeApi() as api:
        api.script(Reply(200, b'"late"', hold=held))
        peer = start(transport, str(tmp_path), api.url, {"KELVANE_LOG_FORMAT": log_format})
        peer.send_only(call_line("c1", "list_deploys", {"app": "shop"}), era_headers("tools/call", "list_deploys"))
        assert api.wait_held()
        peer.cancel("c1")
        assert api.wait_closed_while_held()
        held.set()
        lines = peer.log()
    status = {"status": "499"} if transport == "http" else {}
    check_lines(lines, transport, log_format, [expected(
        transport, id="c1", tool="list_deploys", target="shop", api_method="GET",
        api_path="/api/apps/shop/deploys", outcome="cancelled", **status)])


@pytest.mark.parametrize("answer,second", [
    (YES, dict(confirmation="accepted", api_method="DELETE", api_path="/api/apps/shop", api_status="200")),
    ({"confirm": {"action": "decline"}}, dict(confirmation="declined", outcome="tool_error")),
])
def test_confirmed_and_declined_destructive_calls(tmp_path, start, transport, log_format, answer, second):
    env = {"KELVANE_LOG_FORMAT": log_format, "KELVANE_CONFIRM": "destructive", "KELVANE_STATE_KEY": "ab" * 32}
    with FakeApi() as api:
        peer = start(transport, str(tmp_path), api.url, env)
        headers = era_headers("tools/call", "delete_app")
        question = json.loads(peer.post(ask(1, "delete_app", {"app": "shop"}), headers))
        state = question["result"]["requestState"]
        assert peer.post(retry(2, "delete_app", {"app": "shop"}, state, answer), headers) is not None
        lines = peer.log()
        sent = [(r.method, r.target) for r in api.requests]
    assert sent == ([("DELETE", "/api/apps/shop")] if second["confirmation"] == "accepted" else [])
    check_lines(lines, transport, log_format, [
        expected(transport, id="1", tool="delete_app", target="shop", confirmation="asked"),
        expected(transport, id="2", tool="delete_app", target="shop", **second),
    ])


@pytest.mark.parametrize("result,fields", [
    ({"action": "accept", "content": {"confirm": True}},
     dict(confirmation="accepted", api_method="DELETE", api_path="/api/apps/shop", api_status="200")),
    ({"action": "decline"}, dict(confirmation="declined", outcome="tool_error")),
    (None, dict(confirmation="expired", outcome="tool_error")),  # no answer within the second
])
def test_legacy_question_on_stdio(tmp_path, start, log_format, result, fields):
    with FakeApi() as api:
        peer = start("stdio", str(tmp_path), api.url,
                     {"KELVANE_LOG_FORMAT": log_format, "KELVANE_CONFIRM": "destructive", "KELVANE_CONFIRM_TTL": "1"})
        session = peer.session
        session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {"elicitation": {}},
                                       "clientInfo": {"name": "t", "version": "1"}})
        session.send({"jsonrpc": "2.0", "id": "d1", "method": "tools/call",
                      "params": {"name": "delete_app", "arguments": {"app": "shop"}}})
        question = json.loads(session.read_line())
        if result is not None:
            session.send({"jsonrpc": "2.0", "id": question["id"], "result": result})
        assert session.read_line(timeout=5) is not None
        lines = peer.log()
    check_lines(lines, "stdio", log_format,
                [expected("stdio", era="legacy", id="d1", tool="delete_app",
                          target="shop", **fields)])


# ---- where the lines go --------------------------------------------------------

def test_stdio_writes_nothing_on_standard_error_unless_asked(tmp_path, start):
    with FakeApi() as api:
        peer = start("stdio", str(tmp_path), api.url, {})
        assert peer.post(call_line(1, "status", {}), None) is not None
        assert peer.log() == []


def test_audit_file_is_private_appended_and_a_failed_write_is_reported_once(tmp_path, start, transport):
    path = tmp_path / "audit.log"
    path.write_text("earlier line\n")
    os.chmod(path, 0o644)
    made = tmp_path / "made.log"
    with FakeApi() as api:
        for target in (path, made):
            peer = start(transport, str(tmp_path), api.url, {"KELVANE_AUDIT_FILE": str(target)})
            assert peer.post(call_line(1, "delete_app", {"app": "shop"}), era_headers("tools/call", "delete_app"))
            lines = peer.log()
            # Over stdio the file alone has the line; over HTTP it is the request log's line.
            assert lines == ([] if transport == "stdio" else [l for l in lines if "method=tools/call" in l])
    kept = path.read_text().splitlines()
    assert kept[0] == "earlier line" and len(kept) == 2
    assert parse(kept[1], "text")["target"] == "shop"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644  # an existing file keeps its mode
    assert stat.S_IMODE(os.stat(made).st_mode) == 0o600
    if not os.path.exists("/dev/full"):
        return
    with FakeApi() as api:
        peer = start(transport, str(tmp_path), api.url, {"KELVANE_AUDIT_FILE": "/dev/full"})
        for id_ in (1, 2):
            reply = peer.post(call_line(id_, "status", {}), era_headers("tools/call", "status"))
            assert b'"isError":false' in reply  # the call goes on
        lines = peer.log()
    reports = [l for l in lines if l.startswith("kelvane-mcp: KELVANE_AUDIT_FILE")]
    assert reports == ["kelvane-mcp: KELVANE_AUDIT_FILE: cannot write the audit line: No space left on device"]


@pytest.mark.parametrize("env,message", [
    ({"KELVANE_LOG_FORMAT": "xml"}, 'kelvane-mcp: KELVANE_LOG_FORMAT="xml" is not one of text, json\n'),
    ({"KELVANE_AUDIT_FILE": "/nonexistent/dir/audit.log"},
     'kelvane-mcp: KELVANE_AUDIT_FILE="/nonexistent/dir/audit.log" cannot be opened: No such file or directory\n'),
])
def test_invalid_setting_stops_the_start(env, message):
    done = run_once(b"", dict({"KELVANE_API_TOKEN": API_TOKEN}, **env))
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", message)
