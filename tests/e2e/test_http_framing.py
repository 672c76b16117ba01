"""Where one request ends and the next begins, as a hostile client sends
them: raw bytes on a socket, plain and through TLS, and the exact answer.
Every framing refusal is one JSON-RPC error with Connection: close, then
the server closes the connection and nothing sent after the refused bytes
(a smuggled request B) reaches the control API. Then the connection states
that must neither lose answers nor keep a core busy: resets, half-closes,
a full listener, no descriptors left."""
import json
import resource
import shutil
import socket
import ssl
import struct
import threading
import time

import pytest

from fakeapi import FakeApi, Reply
from http_server import HttpServer
from test_modern import call, tool_result

ALICE = "alice-s3cret"
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
MALFORMED = "malformed request: "


def refusal(message):
    return json.dumps({"error": {"code": -32600, "message": message}, "id": None, "jsonrpc": "2.0"},
                      separators=(",", ":")).encode() + b"\n"


def legacy_call(id_, tool):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": tool, "arguments": {}}},
                      separators=(",", ":")).encode()


HEADERS = (b"Host: x\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
           b"Authorization: Bearer " + ALICE.encode() + b"\r\n")


def post(body, extra=b"", version=b"HTTP/1.1"):
    return (b"POST /mcp " + version + b"\r\n" + HEADERS + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body)


# A and B: two whole tools/call requests, each with its token.
A_BODY = legacy_call(1, "status")
B = post(legacy_call(2, "nodes"))


def chunked(body, size_line=None, version=b"HTTP/1.1", coding=b"chunked"):
    line = size_line if size_line is not None else b"%x" % len(body)
    return (b"POST /mcp " + version + b"\r\n" + HEADERS + b"Transfer-Encoding: " + coding + b"\r\n\r\n" + line +
            b"\r\n" + body + b"\r\n0\r\n\r\n")


def head_with(line):
    """A POST of A whose head carries `line` before its length."""
    return b"POST /mcp HTTP/1.1\r\n" + HEADERS + line + b"Content-Length: %d\r\n\r\n" % len(A_BODY) + A_BODY


# The numbered items: (id, bytes, status, message).
REFUSALS = [
    ("1-two-lengths", head_with(b"Content-Length: %d\r\n" % (len(A_BODY) + len(B))) + B, 400,
     MALFORMED + "unexpected content-length header"),
    ("1-two-lengths-other-order",
     b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length: %d\r\nContent-Length: %d\r\n\r\n" %
     (len(A_BODY) + len(B), len(A_BODY)) + A_BODY + B, 400, MALFORMED + "unexpected content-length header"),
    ("1-same-length-twice", head_with(b"Content-Length: %d\r\n" % len(A_BODY)) + B, 400,
     MALFORMED + "unexpected content-length header"),
    ("2-blank-before-colon",
     b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length : %d\r\n\r\n" % len(B) + B, 400,
     MALFORMED + "a field name that is not a token"),
    ("3-trace-with-body", b"TRACE /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(B) + B, 400,
     MALFORMED + "a body on a method other than POST"),
    ("3-head-with-body", b"HEAD /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(B) + B, 400,
     MALFORMED + "a body on a method other than POST"),
    ("3-get-chunked", b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % len(B) + B +
     b"\r\n0\r\n\r\n", 400, MALFORMED + "a body on a method other than POST"),
    ("4-connect", b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n" + B, 400,
     "the request target is not a path"),
    ("4-absolute-form", b"POST http://x/mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length: %d\r\n\r\n" % len(A_BODY) +
     A_BODY + B, 400, "the request target is not a path"),
    ("4-asterisk", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + B, 400, "the request target is not a path"),
    ("5-signed-length", b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length: +%d\r\n\r\n" % len(A_BODY) + A_BODY +
     B, 400, MALFORMED + "invalid character in content-length header"),
    ("5-hex-prefix-chunk-size", chunked(A_BODY, size_line=b"0x%x" % len(A_BODY)) + B, 400,
     MALFORMED + "invalid character in chunk size header"),
    ("5-chunked-in-http-1.0", chunked(A_BODY, version=b"HTTP/1.0") + B, 400,
     MALFORMED + "a chunked body in HTTP/1.0"),
    ("5-other-coding", chunked(A_BODY, coding=b"gzip, chunked") + B, 400,
     MALFORMED + "the only transfer coding accepted is chunked alone"),
    ("5-length-and-chunked", head_with(b"Transfer-Encoding: chunked\r\n") + B, 400,
     MALFORMED + "unexpected content-length header"),
    ("6-http-2.0", post(A_BODY, version=b"HTTP/2.0") + B, 505, "HTTP version not supported"),
    ("6-http-9.9", post(A_BODY, version=b"HTTP/9.9") + B, 505, "HTTP version not supported"),
    ("6-http-1.2", post(A_BODY, version=b"HTTP/1.2") + B, 505, "HTTP version not supported"),
    ("7-ten-thousand-fields", head_with(b"".join(b"X-%d: y\r\n" % i for i in range(10000))) + B, 431,
     "request head has too many fields"),
    ("7-few-long-fields", head_with(b"".join(b"X-%d: %s\r\n" % (i, b"y" * 4000) for i in range(30))) + B, 431,
     "request head too large"),
    ("7-one-field-too-many", head_with(b"".join(b"X-%d: y\r\n" % i for i in range(101 - 5))) + B, 431,
     "request head has too many fields"),
    ("9-endless-chunk-extension", b"POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
     b"e" * 300000, 400, "chunk size line, extension or trailer too long"),
    ("9-chunk-size-of-many-zeros", chunked(A_BODY, size_line=b"0" * 300 + b"%x" % len(A_BODY)) + B, 400,
     "chunk size line, extension or trailer too long"),
    ("obs-fold", head_with(b"X-A: a\r\n b\r\n") + B, 400, MALFORMED + "a line end that is not CRLF, or a folded field"),
    ("bare-lf", head_with(b"X-A: a\n") + B, 400, MALFORMED + "a line end that is not CRLF, or a folded field"),
    ("bare-lf-after-chunk-size", b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"Transfer-Encoding: chunked\r\n\r\n%x\n" %
     len(A_BODY) + A_BODY + b"\r\n0\r\n\r\n" + B, 400, MALFORMED + "invalid character in chunk size header"),
    ("bare-lf-ending-a-trailer", chunked(A_BODY)[:-2] + b"X-T: 1\n\r\n" + B, 400,
     MALFORMED + "a line end that is not CRLF, or a folded field"),
    ("bare-cr", head_with(b"X-A: a\rb\r\n") + B, 400, MALFORMED + "LF character expected"),
    ("nul-in-value", head_with(b"X-A: a\0b\r\n") + B, 400, MALFORMED + "invalid character in header"),
    ("control-byte-in-value", head_with(b"X-A: a\x01b\r\n") + B, 400, MALFORMED + "invalid character in header"),
    ("delete-in-value", head_with(b"X-A: a\x7fb\r\n") + B, 400, MALFORMED + "invalid character in header"),
    ("nul-in-name", head_with(b"X-\0A: a\r\n") + B, 400, MALFORMED + "invalid character in header"),
    ("method-in-lower-case", b"post /mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length: %d\r\n\r\n" % len(A_BODY) +
     A_BODY + B, 400, MALFORMED + "invalid HTTP method"),
]


@pytest.fixture(scope="module")
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture(scope="module", params=["plain", "tls"])
def server(request, api, cert, tmp_path_factory):
    tls = cert if request.param == "tls" else None
    with HttpServer(tmp_path_factory.mktemp("framing"), api_url=api.url, tls=tls) as running:
        yield running


def open_raw(server, timeout=5):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    if server.tls is None:
        return sock
    context = ssl.create_default_context(cafile=server.tls[0])
    return context.wrap_socket(sock, server_hostname="127.0.0.1")


def send_all(sock, data):
    """Sends what the server takes; it may close before the end."""
    try:
        sock.sendall(data)
    except OSError:
        pass


def read_until_closed(sock, limit=8):
    """What came back, and whether the server closed the connection in time."""
    received = b""
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                return received, True
            received += chunk
    except socket.timeout:
        return received, False
    except OSError:
        return received, True
    return received, False


def split_answers(data):
    """(status line, {lower-case name: value}, body) for each answer, each
    body as long as its Content-Length says."""
    answers = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, data
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        length = int(headers.get("content-length", "0"))
        assert len(rest) >= length, data
        answers.append((lines[0].decode(), headers, rest[:length]))
        data = rest[length:]
    return answers


def read_answers(sock, count):
    received = b""
    while True:
        try:
            answers = split_answers(received)
            if len(answers) >= count:
                return answers
        except (AssertionError, ValueError):
            pass
        chunk = sock.recv(65536)
        assert chunk, received
        received += chunk


@pytest.mark.parametrize("data,status,message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_framing_refusal_is_one_json_answer_then_close(server, api, data, status, message):
    before = len(api.requests)
    with open_raw(server) as sock:
        send_all(sock, data)
        received, closed = read_until_closed(sock)
    answers = split_answers(received)
    assert len(answers) == 1, received
    status_line, headers, body = answers[0]
    assert status_line.startswith("HTTP/1.1 %d " % status)
    assert (headers.get("content-type"), headers.get("connection")) == ("application/json", "close")
    assert body == refusal(message)
    assert closed
    assert len(api.requests) == before


# Requests at the edges of the rules, served: (id, bytes, answers expected, whether the server closes).
PASSES = [
    ("chunk-extension", chunked(PING, size_line=b"%x;name=value;other" % len(PING)), [PONG], False),
    ("one-hundred-fields", b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"".join(b"X-%d: y\r\n" % i for i in range(95)) +
     b"Content-Length: %d\r\n\r\n" % len(PING) + PING, [PONG], False),
    ("head-of-16-kib", None, [PONG], False),
    ("http-1.0-closes-after", post(PING, version=b"HTTP/1.0"), [PONG], True),
    ("http-1.0-keep-alive", post(PING, extra=b"Connection: keep-alive\r\n", version=b"HTTP/1.0") + post(PING),
     [PONG, PONG], False),
    ("pipelined-in-order", post(PING) + post(PING.replace(b'"id":1', b'"id":2')) + chunked(PING),
     [PONG, PONG.replace(b'"id":1', b'"id":2'), PONG], False),
    ("closing-request-ends-the-connection", post(PING, extra=b"Connection: close\r\n") + B, [PONG], True),
]


def head_of_exactly(size):
    start = b"POST /mcp HTTP/1.1\r\n" + HEADERS + b"Content-Length: %d\r\n" % len(PING)
    pad = size - len(start) - len(b"X-Pad: \r\n\r\n")
    return start + b"X-Pad: " + b"p" * pad + b"\r\n\r\n" + PING


@pytest.mark.parametrize("data,expected,closes", [c[1:] for c in PASSES], ids=[c[0] for c in PASSES])
def test_requests_at_the_edges_are_served(server, api, data, expected, closes):
    data = data if data is not None else head_of_exactly(16 * 1024)
    before = len(api.requests)
    with open_raw(server) as sock:
        sock.sendall(data)
        answers = read_answers(sock, len(expected))
        assert [(a[0][:12], a[2]) for a in answers] == [("HTTP/1.1 200", body) for body in expected]
        # A connection that stays open does so past the last answer.
        sock.settimeout(0.3)
        try:
            closed = sock.recv(1) == b""
        except socket.timeout:
            closed = False
    assert closed == closes
    assert len(api.requests) == before


def test_head_one_byte_over_16_kib_is_431(server):
    with open_raw(server) as sock:
        send_all(sock, head_of_exactly(16 * 1024 + 1))
        received, closed = read_until_closed(sock)
    assert [(a[0][:12], a[2]) for a in split_answers(received)] == [("HTTP/1.1 431", refusal("request head too large"))]
    assert closed


def test_half_closed_client_gets_every_answer_whole_and_in_order(server):
    # tools/list answers are far longer than a socket buffer.
    lists = b"".join(post(b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}' % i) for i in range(1, 11))
    with open_raw(server) as sock:
        sock.sendall(lists)
        if server.tls is None:
            sock.shutdown(socket.SHUT_WR)
        else:
            # The TLS layer is left as it is; only TCP is half-closed.
            socket.socket.shutdown(sock, socket.SHUT_WR)
        received, closed = read_until_closed(sock)
    answers = split_answers(received)
    ids = [json.loads(body)["id"] for _, _, body in answers]
    assert ids == list(range(1, 11))
    assert all(len(json.loads(body)["result"]["tools"]) > 10 for _, _, body in answers)
    assert closed


def test_kept_alive_tls_calls_do_not_wait_for_acknowledgements(server):
    # With Nagle's algorithm on, every answer of several TLS records waits
    # for the client's delayed acknowledgement (40 ms on Linux).
    with open_raw(server) as sock:
        started = time.monotonic()
        for _ in range(20):
            sock.sendall(post(PING))
            received = b""
            while not received.endswith(PONG):
                chunk = sock.recv(65536)
                assert chunk
                received += chunk
        taken = time.monotonic() - started
    assert taken < 0.5, taken


# ---- States of connections that must not cost a core --------------------------------

def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def cpu_over_a_second(server):
    before = server.cpu_seconds()
    time.sleep(1)
    return server.cpu_seconds() - before


MODERN_HEADERS = b"MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: list_deploys\r\n"


def test_reset_cancels_a_modern_call_and_no_connection_keeps_the_loop_busy(tmp_path):
    modern_held, legacy_held = threading.Event(), threading.Event()
    with FakeApi() as api:
        api.script(Reply(200, b'"late"', hold=modern_held), Reply(200, b'"legacy"', hold=legacy_held))
        with HttpServer(tmp_path, api_url=api.url) as server:
            modern = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            modern.sendall(post(call(1, "list_deploys", {"app": "shop"}), extra=MODERN_HEADERS))
            assert api.wait_held()
            legacy = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            legacy.sendall(post(legacy_call(2, "status")))
            assert api.wait_held(count=2)
            reset(modern)
            reset(legacy)
            # The modern call is cancelled as by a close; the legacy one runs on.
            assert api.wait_closed_while_held()
            assert server.wait_log(lambda line: "tool=list_deploys status=499 " in line)
            # Beside them: idle, stalled in a head, and half-closed connections.
            idle = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(20)]
            stalled = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(20)]
            for sock in stalled:
                sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            halves = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(20)]
            for sock in halves:
                sock.sendall(b"POST /mcp HTTP/1.1\r\n")
                sock.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
            assert cpu_over_a_second(server) < 0.2
            legacy_held.set()
            assert server.wait_log(lambda line: "tool=status status=200 " in line)
            assert server.post(PING).body == PONG
            for sock in idle + stalled + halves:
                sock.close()


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip("the test needs %d descriptors" % wanted)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))


HEALTH = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


def healthy(sock):
    sock.sendall(HEALTH)
    received = b""
    while not received.endswith(b"ok\n"):
        chunk = sock.recv(4096)
        if not chunk:
            return False
        received += chunk
    return True


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is not installed")
def test_accepting_resumes_as_soon_as_a_slot_frees(tmp_path):
    raise_own_descriptor_limit(2200)
    with HttpServer(tmp_path, prefix=["prlimit", "--nofile=4096:4096"]) as server:
        # Connections that have sent nothing yet count as much as any.
        full = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(1024)]
        time.sleep(1)
        waiting = socket.create_connection(("127.0.0.1", server.port), timeout=0.5)
        waiting.sendall(HEALTH)
        with pytest.raises(socket.timeout):
            waiting.recv(4096)
        for sock in full[:1000]:
            sock.close()
        waiting.settimeout(2)
        assert waiting.recv(4096).startswith(b"HTTP/1.1 200 ")
        waiting.close()
        for sock in full[1000:]:
            sock.close()


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is not installed")
def test_out_of_descriptors_pauses_accepting_without_spinning(tmp_path):
    raise_own_descriptor_limit(600)
    with HttpServer(tmp_path, prefix=["prlimit", "--nofile=128:128"]) as server:
        idle = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(200)]
        time.sleep(0.3)
        assert cpu_over_a_second(server) < 0.2
        for sock in idle:
            sock.close()
        deadline = time.monotonic() + 5
        while True:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=2) as sock:
                    if healthy(sock):
                        break
            except OSError:
                pass
            assert time.monotonic() < deadline
            time.sleep(0.1)
