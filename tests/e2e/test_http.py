"""Streamable HTTP (kelvane-mcp --listen): what the endpoint refuses and in
which order, both protocol eras over POST with the same bytes as on stdio,
cancellation by disconnect, the graceful stop, the request log, HTTPS and
the settings checked at start."""
import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import run_once
from fakeapi import FakeApi, Reply, free_port
from http_server import (HttpServer, base_env, connection_refused, post_headers, read_answer, send_request,
                         write_clients_file)
from mcp_session import program_path
from test_modern import CAPS, VERSION, VERSION_KEY, call, error, missing, modern, tool_result

ALICE = "alice-s3cret"
READER = "reader-s3cret"
ALLOWED_ORIGIN = "https://app.example"
# Written as an operator might; compared with Origin in its serialized form.
ALLOWED_ORIGINS_SETTING = "https://APP.example:443, http://localhost:8080"
LIMIT = 1024 * 1024
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
LEGACY = "2025-06-18"


def refusal(code, message, id_=None):
    return error(id_, code, message) + b"\n"


def era_headers(method, name=None, version=VERSION):
    headers = [("MCP-Protocol-Version", version), ("Mcp-Method", method)]
    if name is not None:
        headers.append(("Mcp-Name", name))
    return headers


def sentinel(text):
    return "=?base64?" + base64.b64encode(text.encode()).decode() + "?="


def legacy(id_, method, params=None):
    message = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        message["id"] = id_
    if params is not None:
        message["params"] = params
    return json.dumps(message, separators=(",", ":")).encode()


@pytest.fixture(scope="module")
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture(scope="module")
def server(api, tmp_path_factory):
    """One server for the tables: its answers need no scripted API replies."""
    with HttpServer(tmp_path_factory.mktemp("http"), api_url=api.url,
                    env={"KELVANE_ALLOWED_ORIGINS": ALLOWED_ORIGINS_SETTING}) as running:
        yield running


# ---- The head: refusals in their order -------------------------------------------

JSON = ("Content-Type", "application/json")
AUTH = ("Authorization", "Bearer " + ALICE)
HTML = ("Accept", "text/html")
EVIL = ("Origin", "https://evil.example")
GOOD_ORIGIN = ("Origin", ALLOWED_ORIGIN)
TOO_BIG = PING + b" " * (LIMIT + 1 - len(PING))

# Each request breaks the rule named and every later one; the first decides.
HEAD_REFUSALS = [
    ("origin", "POST", "/elsewhere", [EVIL, HTML], b"x", 403, "origin not allowed", None),
    ("origin-repeated", "POST", "/mcp", [GOOD_ORIGIN, GOOD_ORIGIN, JSON, AUTH], PING, 403, "origin not allowed", None),
    ("origin-other-port", "POST", "/mcp", [("Origin", ALLOWED_ORIGIN + ":8443"), JSON, AUTH], PING, 403,
     "origin not allowed", None),
    ("origin-not-serialized", "POST", "/mcp", [("Origin", ALLOWED_ORIGIN + ":443"), JSON, AUTH], PING, 403,
     "origin not allowed", None),
    ("path", "GET", "/elsewhere", [GOOD_ORIGIN, HTML], b"", 404, "not found: the MCP endpoint is /mcp", None),
    ("path-below", "POST", "/mcp/x", [JSON, AUTH], PING, 404, "not found: the MCP endpoint is /mcp", None),
    ("get", "GET", "/mcp", [HTML], b"", 405, "method not allowed: /mcp takes POST", ("Allow", "POST")),
    ("delete", "DELETE", "/mcp", [JSON, AUTH], b"", 405, "method not allowed: /mcp takes POST", ("Allow", "POST")),
    ("put", "PUT", "/mcp", [JSON, AUTH], b"", 405, "method not allowed: /mcp takes POST", ("Allow", "POST")),
    ("no-token", "POST", "/mcp", [HTML], TOO_BIG, 401, "missing or unknown bearer token",
     ("WWW-Authenticate", "Bearer")),
    ("unknown-token", "POST", "/mcp", [JSON, ("Authorization", "Bearer nobody")], PING, 401,
     "missing or unknown bearer token", ("WWW-Authenticate", "Bearer")),
    ("basic-scheme", "POST", "/mcp", [JSON, ("Authorization", "Basic " + ALICE)], PING, 401,
     "missing or unknown bearer token", ("WWW-Authenticate", "Bearer")),
    ("token-repeated", "POST", "/mcp", [JSON, AUTH, AUTH], PING, 401, "missing or unknown bearer token",
     ("WWW-Authenticate", "Bearer")),
    ("too-large", "POST", "/mcp", [AUTH, ("Content-Type", "text/plain"), HTML], TOO_BIG, 413,
     "request body exceeds 1048576 bytes", None),
    ("no-content-type", "POST", "/mcp", [AUTH, HTML], PING, 415, "Content-Type is not application/json", None),
    ("text-plain", "POST", "/mcp", [AUTH, ("Content-Type", "text/plain")], PING, 415,
     "Content-Type is not application/json", None),
    ("content-type-repeated", "POST", "/mcp", [AUTH, JSON, JSON], PING, 415, "Content-Type is not application/json",
     None),
    ("accept-html", "POST", "/mcp", [AUTH, JSON, HTML], b"not json", 406, "Accept does not allow application/json",
     None),
    ("accept-event-stream", "POST", "/mcp", [AUTH, JSON, ("Accept", "text/event-stream")], PING, 406,
     "Accept does not allow application/json", None),
    ("accept-near-miss", "POST", "/mcp", [AUTH, JSON, ("Accept", "application/json5, text/*")], PING, 406,
     "Accept does not allow application/json", None),
    ("health-post", "POST", "/healthz", [EVIL, AUTH, JSON], PING, 405,
     "method not allowed: /healthz takes GET or HEAD", ("Allow", "GET, HEAD")),
]


@pytest.mark.parametrize("method,path,headers,body,status,message,extra", [c[1:] for c in HEAD_REFUSALS],
                         ids=[c[0] for c in HEAD_REFUSALS])
def test_head_refusals_come_in_order(server, api, method, path, headers, body, status, message, extra):
    before = len(api.requests)
    answer = server.request(method, path, body, headers)
    assert (answer.status, answer.body) == (status, refusal(-32600, message))
    assert answer.header("Content-Type") == "application/json"
    if extra is not None:
        assert answer.header(extra[0]) == extra[1]
    assert answer.header("WWW-Authenticate") is None or status == 401
    assert len(api.requests) == before


# Requests that pass every check of the head.
HEAD_PASSES = [
    ("allowed-origin", "/mcp", [GOOD_ORIGIN]),
    ("second-allowed-origin", "/mcp", [("Origin", "http://localhost:8080")]),
    ("query", "/mcp?x=1", []),
    ("scheme-any-case", "/mcp", [("Authorization", "bEaReR " + ALICE)]),
    ("other-client", "/mcp", [("Authorization", "Bearer " + READER)]),
    ("content-type-parameters", "/mcp", [("Content-Type", "Application/JSON; charset=utf-8")]),
    ("no-accept", "/mcp", []),
    ("accept-any", "/mcp", [("Accept", "*/*")]),
    ("accept-application", "/mcp", [("Accept", "text/html, application/*;q=0.2")]),
    ("accept-second-line", "/mcp", [HTML, ("Accept", "application/json")]),
]


@pytest.mark.parametrize("path,headers", [c[1:] for c in HEAD_PASSES], ids=[c[0] for c in HEAD_PASSES])
def test_head_passes(server, path, headers):
    names = {name.lower() for name, _ in headers}
    sent = [h for h in [JSON, AUTH] if h[0].lower() not in names] + headers
    answer = server.request("POST", path, PING, sent)
    assert (answer.status, answer.body) == (200, PONG)


def test_own_origin_on_a_loopback_host_is_served(server):
    # The client names the endpoint as Host 127.0.0.1:PORT; a page of that
    # same origin is the endpoint's own and needs no listed origin.
    own = ("Origin", "http://127.0.0.1:%d" % server.port)
    assert server.post(PING, [own]).status == 200
    assert server.post(PING, [("Origin", "http://127.0.0.1:%d" % (server.port + 1))]).status == 403
    assert server.post(PING, [("Origin", "https://127.0.0.1:%d" % server.port)]).status == 403


@pytest.mark.parametrize("method,headers", [("GET", []), ("HEAD", []), ("GET", [EVIL]),
                                            ("GET", [("Authorization", "Bearer nobody")])],
                         ids=["get", "head", "foreign-origin", "unknown-token"])
def test_health_check_needs_no_token_and_no_origin(server, method, headers):
    answer = server.request(method, "/healthz", b"", headers)
    assert answer.status == 200
    assert answer.header("Content-Type") == "text/plain"
    assert answer.body == (b"ok\n" if method == "GET" else b"")


@pytest.mark.parametrize("method,path,pad", [("POST", "/elsewhere", 17000), ("GET", "/healthz", 17000),
                                             ("POST", "/mcp", 15000)],
                         ids=["over-before-path", "over-before-health", "under"])
def test_request_head_limit(server, method, path, pad):
    headers = [EVIL, ("X-Pad", "p" * pad)] if pad > 16384 else [JSON, AUTH, ("X-Pad", "p" * pad)]
    answer = server.request(method, path, PING, headers)
    if pad > 16384:
        assert (answer.status, answer.body) == (431, refusal(-32600, "request head too large"))
        assert answer.header("Connection") == "close"
    else:
        assert (answer.status, answer.body) == (200, PONG)


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_body_limit_is_exactly_one_mebibyte(server, chunked):
    fits = PING + b" " * (LIMIT - len(PING))
    assert len(fits) == LIMIT and len(TOO_BIG) == LIMIT + 1
    answer = server.request("POST", "/mcp", fits, [JSON, AUTH], chunked=chunked)
    assert (answer.status, answer.body) == (200, PONG)
    answer = server.request("POST", "/mcp", TOO_BIG, [JSON, AUTH], chunked=chunked)
    assert (answer.status, answer.body) == (413, refusal(-32600, "request body exceeds 1048576 bytes"))


# ---- The body ---------------------------------------------------------------------

def many_values(count):
    """A tools/call of exactly `count` JSON values, most of them in one argument."""
    zeros = ",".join(["0"] * (count - 8))  # the message itself is 8 values
    return ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_apps",'
            '"arguments":{"x":[%s]}}}' % zeros).encode()


def test_body_of_too_many_values_is_refused_before_decoding(server, api):
    """Each value costs a few dozen bytes once decoded: past the bound a body
    is refused, whatever its size, and nothing reaches the control API."""
    before = len(api.requests)
    huge = many_values(500000)
    assert len(huge) <= LIMIT
    for body in (huge, many_values(50001)):
        answer = server.post(body)
        assert (answer.status, answer.body) == (413, refusal(-32600, "request body holds more than 50000 JSON values"))
    assert len(api.requests) == before
    answer = server.post(many_values(50000))
    assert answer.status == 200 and b'"isError":false' in answer.body
    assert len(api.requests) == before + 1


@pytest.mark.parametrize("body,code,message", [
    (b"not json", -32700, "parse error: the body is not JSON"),
    (b'{"jsonrpc":"2.0","id":1,"method":"ping"', -32700, "parse error: the body is not JSON"),
    (b"", -32700, "parse error: the body is not JSON"),
    (b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, "invalid request: the body is not one JSON-RPC message"),
    (b'"ping"', -32600, "invalid request: the body is not one JSON-RPC message"),
], ids=["text", "cut", "empty", "batch", "string"])
def test_body_that_is_no_message(server, body, code, message):
    answer = server.post(body)
    assert (answer.status, answer.body) == (400, refusal(code, message))


# ---- Modern: the headers of the era -----------------------------------------------

NODES = call(5, "nodes")
NODES_HEADERS = era_headers("tools/call", "nodes")


def without(headers, name):
    return [h for h in headers if h[0] != name]


def replaced(headers, name, value):
    return [(n, value if n == name else v) for n, v in headers]


MISMATCHES = [
    # Each breaks the header named and every later one.
    ("no-headers", NODES, [], 5, "MCP-Protocol-Version"),
    ("version-other", NODES, [("MCP-Protocol-Version", LEGACY)], 5, "MCP-Protocol-Version"),
    ("version-repeated", NODES, [("MCP-Protocol-Version", VERSION)] + NODES_HEADERS, 5, "MCP-Protocol-Version"),
    ("version-not-a-string", modern(5, "tools/list", meta={VERSION_KEY: 20260728, CAPS: {}}),
     era_headers("tools/list", version="20260728"), 5, "MCP-Protocol-Version"),
    ("no-method", NODES, [("MCP-Protocol-Version", VERSION)], 5, "Mcp-Method"),
    ("method-other", NODES, era_headers("tools/list"), 5, "Mcp-Method"),
    ("method-case", NODES, era_headers("Tools/Call"), 5, "Mcp-Method"),
    ("no-name", NODES, era_headers("tools/call"), 5, "Mcp-Name"),
    ("name-other", NODES, era_headers("tools/call", "status"), 5, "Mcp-Name"),
    ("name-blank-after", NODES, era_headers("tools/call", "=?base64?bm9kZXMg?="), 5, "Mcp-Name"),
    ("sentinel-stray-bits", NODES, era_headers("tools/call", "=?base64?bm9kZXN=?="), 5, "Mcp-Name"),
    ("sentinel-no-padding", NODES, era_headers("tools/call", "=?base64?bm9kZXM?="), 5, "Mcp-Name"),
    ("sentinel-marker-case", NODES, era_headers("tools/call", "=?BASE64?bm9kZXM=?="), 5, "Mcp-Name"),
    ("name-raw-utf8", call(5, "n\u00f6des"), era_headers("tools/call", "n\u00f6des".encode()), 5, "Mcp-Name"),
    ("notification", modern(None, "notifications/initialized"), [], None, "MCP-Protocol-Version"),
    # A call without a name matches no Mcp-Name (and brings nothing down).
    ("call-without-name", modern(5, "tools/call"), era_headers("tools/call", "nodes"), 5, "Mcp-Name"),
]


@pytest.mark.parametrize("body,headers,id_,header", [c[1:] for c in MISMATCHES], ids=[c[0] for c in MISMATCHES])
def test_modern_header_mismatch(server, api, body, headers, id_, header):
    before = len(api.requests)
    answer = server.post(body, headers)
    assert (answer.status, answer.body) == (
        400, refusal(-32020, header + " header is missing or differs from the body", id_))
    assert len(api.requests) == before


@pytest.mark.parametrize("headers", [
    era_headers("tools/call", "=?base64?bm9kZXM=?="),
    era_headers(sentinel("tools/call"), "nodes", version=sentinel(VERSION)),
    [("mcp-protocol-version", VERSION), ("MCP-METHOD", "tools/call"), ("mcp-name", "nodes")],
], ids=["name-sentinel", "version-and-method-sentinels", "names-any-case"])
def test_modern_headers_that_agree(server, api, headers):
    before = len(api.requests)
    answer = server.post(NODES, headers)
    assert (answer.status, answer.body) == (200, tool_result(5, "{}") + b"\n")
    assert len(api.requests) == before + 1


def test_head_answers_carry_no_body_so_the_next_answer_stays_whole(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(b"HEAD /mcp HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        while not received.endswith(b"ok\n"):
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk
    first, second = received.split(b"\r\n\r\n", 1)
    assert first.startswith(b"HTTP/1.1 405 ")
    assert second.startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("version", [b"HTTP/0.0", b"HTTP/0.9", b"HTTP/1.2", b"HTTP/2.0", b"HTTP/9.9"])
def test_request_in_another_http_version_is_refused_and_closed(server, version):
    # The refusal is in the server's own version, whatever the client's,
    # and nothing sent after it is served.
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(b"POST /mcp " + version + b"\r\nHost: x\r\nConnection: keep-alive\r\n"
                     b"Content-Type: application/json\r\nContent-Length: " + str(len(ping)).encode() +
                     b"\r\n\r\n" + ping + b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    head, body = received.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 505 ")
    assert b"Connection: close" in head.split(b"\r\n")
    assert body == refusal(-32600, "HTTP version not supported")


@pytest.mark.slow
def test_request_trickled_past_the_arrival_limit_is_cut(server):
    # A byte every second keeps the connection from ever idling out;
    # the request as a whole must still arrive within ten seconds.
    head = b"POST /mcp HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 20
    with socket.create_connection(("127.0.0.1", server.port), timeout=1) as sock:
        started = time.monotonic()
        closed_after = None
        for byte in head:
            try:
                sock.sendall(bytes([byte]))
                if sock.recv(1) == b"":
                    closed_after = time.monotonic() - started
                    break
            except socket.timeout:
                continue
            except OSError:
                closed_after = time.monotonic() - started
                break
            if time.monotonic() - started > 16:
                break
    assert closed_after is not None and 9.5 <= closed_after <= 13.5, closed_after
    # The server serves on.
    assert server.post(PING).body == PONG


def test_sentinel_carries_utf8_like_stdio(server):
    name = "Hello, \u4e16\u754c"
    assert sentinel(name) == "=?base64?SGVsbG8sIOS4lueVjA==?="
    line = call(6, name)
    answer = server.post(line, era_headers("tools/call", sentinel(name)))
    assert (answer.status, answer.body) == (200, run_once(line + b"\n").stdout)
    assert b"unknown tool" in answer.body


# ---- Modern: answers and their statuses --------------------------------------------

MODERN_ANSWERS = [
    ("unsupported-version", modern(1, "tools/list", meta={VERSION_KEY: "1900-01-01", CAPS: {}}),
     era_headers("tools/list", version="1900-01-01"), 400,
     error(1, -32022, "Unsupported protocol version", {"requested": "1900-01-01", "supported": [VERSION]})),
    ("no-capabilities", modern(2, "tools/list", meta={VERSION_KEY: VERSION}), era_headers("tools/list"), 400,
     error(2, -32602, missing(CAPS))),
    ("capabilities-array", modern(3, "tools/call", {"name": "nodes"}, meta={VERSION_KEY: VERSION, CAPS: []}),
     NODES_HEADERS, 400, error(3, -32602, 'invalid params: _meta "%s" must be an object' % CAPS)),
    ("ping", modern(4, "ping"), era_headers("ping"), 404, error(4, -32601, "method not found: ping")),
    ("initialize", modern(5, "initialize"), era_headers("initialize"), 404,
     error(5, -32601, "method not found: initialize")),
    ("unknown-tool", call(6, "nope"), era_headers("tools/call", "nope"), 200, error(6, -32602, "unknown tool: nope")),
    ("notification", modern(None, "notifications/initialized"), era_headers("notifications/initialized"), 202, b""),
]


@pytest.mark.parametrize("body,headers,status,reply", [c[1:] for c in MODERN_ANSWERS],
                         ids=[c[0] for c in MODERN_ANSWERS])
def test_modern_answers(server, body, headers, status, reply):
    answer = server.post(body, headers)
    assert (answer.status, answer.body) == (status, reply + b"\n" if reply else b"")
    assert answer.header("Content-Type") == ("application/json" if reply else None)
    assert answer.header("Mcp-Session-Id") is None


def test_tools_list_is_private_and_narrowed_per_client(server):
    stdio = run_once(modern(1, "tools/list") + b"\n").stdout
    assert stdio.count(b'"cacheScope":"public"') == 1
    alice = server.post(modern(1, "tools/list"), era_headers("tools/list"))
    assert (alice.status, alice.body) == (200, stdio.replace(b'"cacheScope":"public"', b'"cacheScope":"private"'))
    reader = server.post(modern(1, "tools/list"), era_headers("tools/list"), token=READER)
    assert reader.status == 200
    everything = json.loads(alice.body)["result"]["tools"]
    narrowed = json.loads(reader.body)["result"]
    assert narrowed["cacheScope"] == "private"
    # read_only hides delete_app although the client's list names it.
    assert narrowed["tools"] == [t for t in everything if t["name"] in ("status", "nodes", "list_apps")]
    legacy_list = server.post(legacy(2, "tools/list"), token=READER)
    assert [t["name"] for t in json.loads(legacy_list.body)["result"]["tools"]] == \
        [t["name"] for t in narrowed["tools"]]


def legacy_result(id_, text):
    return b'{"id":%d,"jsonrpc":"2.0","result":{"content":[{"text":%s,"type":"text"}],"isError":false}}' % (
        id_, json.dumps(text).encode())


@pytest.mark.parametrize("token,tool,modern_reply,legacy_reply", [
    (READER, "delete_app", *[error(7, -32602, 'tool "delete_app" is not available to client "reader"')] * 2),
    (READER, "list_deploys", *[error(7, -32602, 'tool "list_deploys" is not available to client "reader"')] * 2),
    (READER, "nope", *[error(7, -32602, "unknown tool: nope")] * 2),
    (ALICE, "list_deploys", tool_result(7, "{}"), legacy_result(7, "{}")),
], ids=["read-only", "not-in-list", "unknown", "other-client-may"])
def test_tool_hidden_from_one_client(server, api, token, tool, modern_reply, legacy_reply):
    before = len(api.requests)
    arguments = {"app": "x"}
    modern_answer = server.post(call(7, tool, arguments), era_headers("tools/call", tool), token=token)
    legacy_answer = server.post(legacy(7, "tools/call", {"name": tool, "arguments": arguments}), token=token)
    assert (modern_answer.status, modern_answer.body) == (200, modern_reply + b"\n")
    assert (legacy_answer.status, legacy_answer.body) == (200, legacy_reply + b"\n")
    assert len(api.requests) - before == (0 if token == READER else 2)


# ---- Legacy ------------------------------------------------------------------------

HINTS_ENV = {"KELVANE_API_TOKEN": "t0ken", "KELVANE_TOOL_HINTS": "1"}


def test_legacy_tools_list_carries_titles_and_hints(server):
    """A 2025-06-18 client over HTTP gets each tool's title and annotations,
    the entries of the 2026-07-28 list: what stdio writes with hints on."""
    listed = server.post(legacy(4, "tools/list"))
    assert listed.status == 200
    assert listed.body == run_once(legacy(4, "tools/list") + b"\n", HINTS_ENV).stdout
    modern_tools = json.loads(server.post(modern(4, "tools/list"), era_headers("tools/list")).body)["result"]["tools"]
    assert json.loads(listed.body)["result"]["tools"] == modern_tools

INITIALIZE = legacy(1, "initialize", {"protocolVersion": LEGACY, "capabilities": {},
                                      "clientInfo": {"name": "t", "version": "1"}})

LEGACY_ANSWERS = [
    ("initialize", INITIALIZE, [], 200, None),
    ("initialize-with-version", INITIALIZE, [("MCP-Protocol-Version", LEGACY)], 200, None),
    ("ping", legacy(2, "ping"), [("MCP-Protocol-Version", LEGACY)], 200, b'{"id":2,"jsonrpc":"2.0","result":{}}\n'),
    ("older-version", legacy(2, "ping"), [("MCP-Protocol-Version", "2025-03-26")], 400,
     refusal(-32600, "MCP-Protocol-Version header is not 2025-06-18", 2)),
    # A 2026-07-28 header makes the request modern, and its body lacks the claim.
    ("modern-version", legacy(2, "ping"), [("MCP-Protocol-Version", VERSION)], 400,
     refusal(-32602, 'invalid params: _meta "io.modelcontextprotocol/protocolVersion" is missing: it must be a string',
             2)),
    # A 2025-11-25 client keeps naming its revision; it is served as 2025-06-18.
    ("later-legacy-version", legacy(2, "ping"), [("MCP-Protocol-Version", "2025-11-25")], 200,
     b'{"id":2,"jsonrpc":"2.0","result":{}}\n'),
    ("later-legacy-initialize", INITIALIZE, [("MCP-Protocol-Version", "2025-11-25")], 200, None),
    ("version-repeated", legacy(2, "ping"), [("MCP-Protocol-Version", LEGACY)] * 2, 400,
     refusal(-32600, "MCP-Protocol-Version header is not 2025-06-18", 2)),
    ("unknown-method", legacy(3, "resources/list"), [("MCP-Protocol-Version", LEGACY)], 200,
     refusal(-32601, "method not found: resources/list", 3)),
    ("initialized", legacy(None, "notifications/initialized"), [("MCP-Protocol-Version", LEGACY)], 202, b""),
    ("cancelled", legacy(None, "notifications/cancelled", {"requestId": 1}), [], 202, b""),
    ("notification-bad-version", legacy(None, "notifications/initialized"), [("MCP-Protocol-Version", "1")], 400,
     refusal(-32600, "MCP-Protocol-Version header is not 2025-06-18")),
]


@pytest.mark.parametrize("body,headers,status,reply", [c[1:] for c in LEGACY_ANSWERS],
                         ids=[c[0] for c in LEGACY_ANSWERS])
def test_legacy_answers(server, body, headers, status, reply):
    answer = server.post(body, headers)
    if reply is None:  # as on stdio with the hints that HTTP always adds
        reply = run_once(body + b"\n", HINTS_ENV).stdout
        assert reply.startswith(b'{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"')
    assert (answer.status, answer.body) == (status, reply)
    assert answer.header("Mcp-Session-Id") is None


# ---- The same bytes as stdio -------------------------------------------------------

def apps_or_missing(request):
    return Reply(404, "no such app") if request.method == "DELETE" else Reply(200, b'{"apps":[{"name":"shop"}]}')


def test_tool_results_are_the_stdio_bytes(mcp_factory, tmp_path):
    lines = [
        (call(1, "list_apps"), era_headers("tools/call", "list_apps")),
        (call(2, "delete_app", {"app": "gone"}), era_headers("tools/call", "delete_app")),
        (call(3, "restart_app", {"app": ".."}), era_headers("tools/call", "restart_app")),
        (legacy(4, "tools/call", {"name": "list_apps"}), []),
        (legacy(5, "tools/call", {"name": "delete_app", "arguments": {"app": "gone"}}), []),
    ]
    with FakeApi(default=apps_or_missing) as stdio_api:
        session = mcp_factory(api_url=stdio_api.url)
        expected = []
        for line, _ in lines:
            session.send_line(line)
            expected.append(session.read_line() + b"\n")
        stdio_requests = [(r.method, r.target, r.body) for r in stdio_api.requests]
    with FakeApi(default=apps_or_missing) as http_api, HttpServer(tmp_path, api_url=http_api.url) as server:
        got = [server.post(line, headers) for line, headers in lines]
        http_requests = [(r.method, r.target, r.body) for r in http_api.requests]
    assert [(a.status, a.body) for a in got] == [(200, e) for e in expected]
    assert b'"isError":true' in expected[1] and b"shop" in expected[0]
    assert http_requests == stdio_requests and len(http_requests) == 4


# ---- Cancellation by disconnect ----------------------------------------------------

@pytest.fixture
def fresh_api():
    with FakeApi() as fake:
        yield fake


def test_modern_client_that_disconnects_cancels_its_call(fresh_api, tmp_path):
    fresh_api.script(Reply(200, b'"late"', hold=threading.Event()))
    with HttpServer(tmp_path, api_url=fresh_api.url) as server:
        conn = server.connect()
        send_request(conn, "POST", "/mcp", call(1, "list_deploys", {"app": "shop"}),
                     post_headers(era_headers("tools/call", "list_deploys")))
        assert fresh_api.wait_held()
        conn.close()
        assert fresh_api.wait_closed_while_held()
        answer = server.post(call(2, "status"), era_headers("tools/call", "status"))
        assert (answer.status, answer.body) == (200, tool_result(2, "{}") + b"\n")
        assert len(fresh_api.requests) == 2


def test_legacy_call_outlives_its_client(fresh_api, tmp_path):
    held = threading.Event()
    fresh_api.script(Reply(200, b'"legacy"', hold=held))
    with HttpServer(tmp_path, api_url=fresh_api.url) as server:
        conn = server.connect()
        send_request(conn, "POST", "/mcp", legacy(1, "tools/call", {"name": "status"}), post_headers())
        assert fresh_api.wait_held()
        conn.close()
        assert not fresh_api.wait_closed_while_held(timeout=0.5)
        held.set()
        assert server.wait_log(lambda line: " method=tools/call tool=status status=200 " in line)
        assert fresh_api.closed_while_held == []
        assert len(fresh_api.requests) == 1
        answer = server.post(PING)
        assert (answer.status, answer.body) == (200, PONG)


# ---- Graceful stop ------------------------------------------------------------------

def test_sigterm_answers_calls_in_flight_then_exits(fresh_api, tmp_path):
    held = threading.Event()
    fresh_api.script(Reply(200, b'"done"', hold=held))
    server = HttpServer(tmp_path, api_url=fresh_api.url)
    try:
        idle = server.connect()
        assert server.post(PING, conn=idle).status == 200
        busy = server.connect()
        send_request(busy, "POST", "/mcp", call(1, "status"), post_headers(era_headers("tools/call", "status")))
        assert fresh_api.wait_held()
        server.signal()
        assert connection_refused(server.port)
        answer = server.post(PING, conn=idle)
        assert (answer.status, answer.body) == (503, refusal(-32600, "the server is stopping"))
        assert answer.header("Connection") == "close"
        assert server.proc.poll() is None
        held.set()
        answer = read_answer(busy)
        assert (answer.status, answer.body) == (200, tool_result(1, '"done"') + b"\n")
        assert server.wait() == 0
    finally:
        server.close()


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["sigterm", "sigint"])
def test_second_stop_signal_ends_at_once(fresh_api, tmp_path, sig, status):
    held = threading.Event()
    fresh_api.script(Reply(200, b'"late"', hold=held))
    server = HttpServer(tmp_path, api_url=fresh_api.url)
    try:
        busy = server.connect()
        send_request(busy, "POST", "/mcp", call(1, "status"), post_headers(era_headers("tools/call", "status")))
        assert fresh_api.wait_held()
        server.signal(sig)
        assert connection_refused(server.port)
        assert server.proc.poll() is None
        server.signal(sig)
        assert server.wait(timeout=5) == status
    finally:
        held.set()
        server.close()


# ---- The request log -----------------------------------------------------------------

LOG_LINE = re.compile(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client=(\S+) method=("[^"]*"|\S+) tool=(\S+) status=(\d+) '
                      r'ms=\d+\.\d(?: \S+)*')


def test_request_log_has_one_line_per_request_and_no_secrets(fresh_api, tmp_path):
    with HttpServer(tmp_path, api_url=fresh_api.url) as server:
        server.request("GET", "/healthz")
        assert server.post(call(1, "app_env_set", {"app": "shop", "key": "K", "value": "secret-value"}),
                           era_headers("tools/call", "app_env_set")).status == 200
        assert server.post(PING, token="wrong-s3cret").status == 401
        assert server.post(modern(None, "notifications/initialized"),
                           era_headers("notifications/initialized"), token=READER).status == 202
        assert server.post(legacy(2, "x y\nz")).status == 200
        assert server.close() == 0
        stderr = server.stderr().decode()
    fields = []
    for line in stderr.splitlines():
        match = LOG_LINE.fullmatch(line)
        assert match, line
        fields.append(match.groups())
    assert fields == [("alice", "tools/call", "app_env_set", "200"), ("-", "-", "-", "401"),
                      ("reader", "notifications/initialized", "-", "202"), ("alice", '"x y\\x0Az"', "-", "200")]
    for secret in (ALICE, READER, "wrong-s3cret", "secret-value", "api-t0ken"):
        assert secret not in stderr


# ---- HTTPS -------------------------------------------------------------------------

def test_https(fresh_api, tmp_path, cert):
    with HttpServer(tmp_path, api_url=fresh_api.url, tls=cert) as server:
        assert server.request("GET", "/healthz").body == b"ok\n"
        conn = server.connect()
        first = server.post(call(1, "status"), era_headers("tools/call", "status"), conn=conn)
        second = server.post(PING, conn=conn)
        assert (first.status, first.body) == (200, tool_result(1, "{}") + b"\n")
        assert (second.status, second.body) == (200, PONG)
        plain = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        with pytest.raises((http.client.HTTPException, OSError)):
            plain.request("GET", "/healthz")
            plain.getresponse().read()
        plain.close()


# ---- Settings checked at start -------------------------------------------------------

def start_once(tmp_path, listen, env):
    full = base_env()
    full["KELVANE_CLIENTS_FILE"] = write_clients_file(os.path.join(tmp_path, "clients.json"))
    for name, value in env.items():
        if value is None:
            full.pop(name, None)
        else:
            full[name] = value
    return subprocess.run([program_path(), "--listen", listen], env=full, capture_output=True, timeout=10)


def test_start_refusals(tmp_path):
    port = free_port()
    bad_clients = os.path.join(tmp_path, "bad.json")
    with open(bad_clients, "w") as f:
        f.write('{"clients":[{"name":"a","token_sha256":"ABC"}]}')
    cases = [
        ("127.0.0.1:%d" % port, {"KELVANE_CLIENTS_FILE": None},
         "KELVANE_CLIENTS_FILE is required with --listen"),
        ("127.0.0.1:%d" % port, {"KELVANE_CLIENTS_FILE": bad_clients},
         'KELVANE_CLIENTS_FILE "%s": clients[0] ("a"): "token_sha256" is not 64 lowercase hex digits '
         "(see kelvane-mcp --hash-token)" % bad_clients),
        ("127.0.0.1:%d" % port, {"KELVANE_ALLOWED_ORIGINS": "*"},
         'origin "*" in KELVANE_ALLOWED_ORIGINS is not scheme://host[:port] with scheme http or https'),
        ("127.0.0.1:%d" % port, {"KELVANE_TLS_CERT": bad_clients},
         "KELVANE_TLS_CERT is set but KELVANE_TLS_KEY is not: set both or neither"),
        ("0.0.0.0:%d" % port, {},
         '--listen "0.0.0.0:%d" is not a loopback address: it needs KELVANE_TLS_CERT and KELVANE_TLS_KEY, '
         "or KELVANE_PLAIN_HTTP=1" % port),
        ("0.0.0.0:%d" % port, {"KELVANE_PLAIN_HTTP": "yes"}, 'KELVANE_PLAIN_HTTP="yes" is not 1'),
        ("127.0.0.1:0", {}, '--listen "127.0.0.1:0": the port is not a number from 1 to 65535'),
    ]
    for listen, env, message in cases:
        done = start_once(tmp_path, listen, env)
        assert (done.returncode, done.stdout, done.stderr) == (1, b"", ("kelvane-mcp: " + message + "\n").encode()), \
            (listen, env)


def test_plain_http_on_every_address_when_asked(fresh_api, tmp_path):
    with HttpServer(tmp_path, api_url=fresh_api.url, host="0.0.0.0", env={"KELVANE_PLAIN_HTTP": "1"}) as server:
        answer = server.post(PING)
        assert (answer.status, answer.body) == (200, PONG)
        assert server.close() == 0


# ---- Trace context ---------------------------------------------------------------------

TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"


def test_trace_context_from_the_headers_reaches_the_control_api(fresh_api, tmp_path):
    fresh_api.script(Reply(200, b'"ok"'), Reply(200, b'"ok"'), Reply(200, b'"ok"'))
    with HttpServer(tmp_path, api_url=fresh_api.url) as server:
        headers = era_headers("tools/call", "status") + [
            ("traceparent", "00-%s-00f067aa0ba902b7-01" % TRACE_ID), ("tracestate", "vendor=a1")]
        assert server.post(call(1, "status"), headers).status == 200
        sent = fresh_api.requests[-1]
        version, trace_id, span_id, flags = sent.header("traceparent").split("-")
        assert (version, trace_id, flags) == ("00", TRACE_ID, "01") and span_id != "00f067aa0ba902b7"
        assert sent.header("tracestate") == "vendor=a1"
        # A malformed one is ignored; without one the request is as it always was.
        bad = era_headers("tools/call", "status") + [("traceparent", "00-xyz-00f067aa0ba902b7-01")]
        assert server.post(call(2, "status"), bad).status == 200
        assert server.post(call(3, "status"), era_headers("tools/call", "status")).status == 200
        for plain in fresh_api.requests[-2:]:
            assert plain.values("traceparent") == [] and plain.values("tracestate") == []


# ---- Readiness ---------------------------------------------------------------------------


def test_readiness_asks_the_control_api_once_and_is_not_logged(fresh_api, tmp_path):
    fresh_api.script(Reply(200, b'{"ok":true}'))
    with HttpServer(tmp_path, api_url=fresh_api.url) as server:
        # No token and a foreign Origin: readiness is for the infrastructure.
        answer = server.request("GET", "/readyz", b"", [EVIL])
        assert (answer.status, answer.body) == (200, b"ready\n")
        assert [(r.method, r.target) for r in fresh_api.requests] == [("GET", "/api/status")]
        assert server.request("HEAD", "/readyz").status == 200
        assert len(fresh_api.requests) == 1  # the answer is fresh: nobody asks again
        refused = server.request("POST", "/readyz", PING, [JSON])
        assert (refused.status, refused.header("Allow")) == (405, "GET, HEAD")
        assert server.close() == 0
        assert b"readyz" not in server.stderr()


def test_readiness_without_a_control_api_is_503(tmp_path):
    with HttpServer(tmp_path, api_url="http://127.0.0.1:%d" % free_port()) as server:
        answer = server.request("GET", "/readyz")
        assert answer.status == 503
        assert answer.body.startswith(b"not ready: ") and answer.body.endswith(b"\n")
        assert server.request("GET", "/healthz").status == 200
