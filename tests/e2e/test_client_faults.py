"""Black-box tests of the control API client against peers that misbehave:
connections that die or speak out of turn, bodies cut short, framing in
doubt, and passwords in the texts that come back."""
import gzip

import pytest

from fakeapi import FakeApi, Reply
from h2peer import H2Peer, data, head, pause, reset, trailers

WORDS = {"GET": "Get", "POST": "Post", "DELETE": "Delete"}
LOST = "connection lost before any response arrived (the request is not sent again)"
EMPTY = "Empty reply from server"

ITEMS = b'{"items": [1, 2, 3]}'
ITEMS_TEXT = '{\n  "items": [\n    1,\n    2,\n    3\n  ]\n}'
GZIPPED = gzip.compress(ITEMS)


@pytest.fixture
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture(params=["http", "https"])
def peer(request, cert):
    """The recording fake over plain HTTP and over TLS, with the environment
    that makes the program trust it."""
    with FakeApi(tls=cert if request.param == "https" else None) as fake:
        yield fake, {"SSL_CERT_FILE": cert[0]}


def client_error(method, url, cause):
    return '%s "%s": %s' % (WORDS[method], url, cause)


# ---- one request per call ------------------------------------------------

@pytest.mark.parametrize("tool,args,method,target", [
    ("delete_app", {"app": "old"}, "DELETE", "/api/apps/old"),
    ("nodes_reboot", {"name": "n1"}, "POST", "/api/nodes/n1/reboot"),
    ("run_command", {"app": "shop", "cmd": "rake db:migrate"}, "POST", "/api/apps/shop/run"),
])
def test_action_whose_kept_alive_connection_dies_is_sent_once(mcp_factory, api, tool, args, method, target):
    api.script(Reply(), Reply(hang_up=True))
    session = mcp_factory(api_url="http://ops:s3cret@127.0.0.1:%d" % api.port)
    session.call("status")
    url = "http://ops:***@127.0.0.1:%d%s" % (api.port, target)
    assert session.call(tool, args) == (client_error(method, url, LOST), True)
    assert [(r.method, r.target) for r in api.requests] == [("GET", "/api/status"), (method, target)]


@pytest.mark.parametrize("warm_up,replies,answer,gets", [
    # A reused connection died before answering: the GET goes once more, on a new one...
    (True, [Reply(hang_up=True)], ("{}", False), 2),
    # ...but only once.
    (True, [Reply(hang_up=True)] * 2, (EMPTY, True), 2),
    # A new connection that dies gets no second try.
    (False, [Reply(hang_up=True)], (EMPTY, True), 1),
], ids=["resent-once", "not-twice", "new-connection"])
def test_get_is_sent_again_only_after_a_reused_connection_died(mcp_factory, api, warm_up, replies, answer, gets):
    api.script(*([Reply()] if warm_up else []), *replies)
    session = mcp_factory(api_url=api.url)
    if warm_up:
        session.call("status")
    text, is_error = answer
    if is_error:
        text = client_error("GET", api.url + "/api/apps", text)
    assert session.call("list_apps") == (text, is_error)
    assert [r.target for r in api.requests].count("/api/apps") == gets


def test_pooled_connection_closed_while_idle_is_replaced(mcp_factory, peer):
    fake, env = peer
    fake.script(Reply(close_idle=True))
    session = mcp_factory(api_url=fake.url, extra_env=env)
    session.call("status")
    assert fake.wait_idle()
    assert session.call("nodes_reboot", {"name": "n1"}) == ("{}", False)
    assert [(r.method, r.connection) for r in fake.requests] == [("GET", 1), ("POST", 2)]


# ---- no reply crosses calls ------------------------------------------------

@pytest.mark.parametrize("stray", [
    b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 7\r\nConnection: close\r\n\r\ntimeout",
    b"\r\n",
], ids=["unsolicited-408", "line-end"])
def test_bytes_on_an_idle_connection_never_answer_the_next_call(mcp_factory, peer, stray):
    fake, env = peer
    fake.script(Reply(200, b'"listed"', afterwards=stray), Reply(200, b'"restarted"'))
    session = mcp_factory(api_url=fake.url, extra_env=env)
    assert session.call("list_apps") == ('"listed"', False)
    assert fake.wait_idle()
    assert session.call("restart_app", {"app": "shop"}) == ('"restarted"', False)
    assert [(r.target, r.connection) for r in fake.requests] == [
        ("/api/apps", 1), ("/api/apps/shop/restart", 2)]


def test_switching_protocols_is_an_error_that_says_so(mcp_factory, api):
    api.script(Reply(raw=b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"),
               Reply(200, b'"next"'))
    session = mcp_factory(api_url=api.url)
    cause = "unexpected 101 Switching Protocols answer (no protocol switch was asked for)"
    assert session.call("list_apps") == (client_error("GET", api.url + "/api/apps", cause), True)
    # That connection speaks something else now: the next call opens another.
    assert session.call("list_apps") == ('"next"', False)
    assert [r.connection for r in api.requests] == [1, 2]


# ---- a cut-off body is a read error ----------------------------------------

def gzip_answer(payload, framing):
    head_lines = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
    if framing == "length":
        return Reply(raw=head_lines + b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
    if framing == "chunked":
        chunk = b"%x\r\n%s\r\n" % (len(payload), payload)
        return Reply(raw=head_lines + b"Transfer-Encoding: chunked\r\n\r\n" + chunk + b"0\r\n\r\n")
    return Reply(raw=head_lines + b"Connection: close\r\n\r\n" + payload, close_after=True)


GZIP_CUT = "gzip body cut off before the end of its stream"


@pytest.mark.parametrize("payload,answer", [
    (GZIPPED[:len(GZIPPED) // 2], (GZIP_CUT, True)),
    (GZIPPED[:-8], (GZIP_CUT, True)),       # no trailer
    (GZIPPED[:10], (GZIP_CUT, True)),       # the header alone
    (GZIPPED + b"junk", ("invalid gzip body: data after the end of the stream", True)),
    (b"not gzip at all", ("invalid gzip body: incorrect header check", True)),
    (GZIPPED, (ITEMS_TEXT, False)),
], ids=["half", "no-trailer", "header-only", "trailing-junk", "not-gzip", "whole"])
@pytest.mark.parametrize("framing", ["length", "close", "chunked"])
def test_gzip_body_must_reach_the_end_of_its_stream(mcp_factory, api, framing, payload, answer):
    api.script(gzip_answer(payload, framing))
    assert mcp_factory(api_url=api.url).call("list_apps") == answer


@pytest.mark.parametrize("coding,payload,text", [
    ("x-gzip", GZIPPED, ITEMS_TEXT),
    ("identity, GZIP", GZIPPED, ITEMS_TEXT),
    ("gzip", b"", ""),
    # Only gzip is asked for: a body in any other coding is handed on as it came.
    ("br", b" plain ", "plain"),
], ids=["x-gzip", "with-identity", "empty", "other"])
def test_codings(mcp_factory, api, coding, payload, text):
    api.script(Reply(200, payload, headers=[("Content-Encoding", coding)]))
    assert mcp_factory(api_url=api.url).call("list_apps") == (text, False)


@pytest.mark.parametrize("framing,close_notify,answer", [
    ("close", False, ("TLS connection closed without close_notify (the body may be cut off)", True)),
    ("close", True, (ITEMS_TEXT, False)),
    # A body of known length is whole before the connection ends, however it ends.
    ("length", False, (ITEMS_TEXT, False)),
])
def test_tls_body_that_ends_at_the_close_needs_close_notify(mcp_factory, cert, framing, close_notify, answer):
    framing_line = b"Connection: close" if framing == "close" else b"Content-Length: %d" % len(ITEMS)
    with FakeApi(tls=cert) as fake:
        fake.script(Reply(raw=b"HTTP/1.1 200 OK\r\n" + framing_line + b"\r\n\r\n" + ITEMS,
                          close_after=True, close_notify=close_notify))
        session = mcp_factory(api_url=fake.url, extra_env={"SSL_CERT_FILE": cert[0]})
        assert session.call("list_apps") == answer


@pytest.mark.parametrize("lengths,cause", [
    (["1e3"], 'invalid "Content-Length" header "1e3"'),
    (["0x10"], 'invalid "Content-Length" header "0x10"'),
    (["+3"], 'invalid "Content-Length" header "+3"'),
    (["3, 3"], 'invalid "Content-Length" header "3, 3"'),
    (["99999999999999999999"], 'invalid "Content-Length" header "99999999999999999999"'),
    (["3", "4"], 'conflicting "Content-Length" headers 3 and 4'),
    (["3", "003"], None),
], ids=["exponent", "hex", "sign", "list", "overflow", "conflict", "same-number"])
def test_content_length_must_be_one_decimal_number(mcp_factory, api, lengths, cause):
    fields = b"".join(b"Content-Length: %s\r\n" % value.encode() for value in lengths)
    api.script(Reply(raw=b"HTTP/1.1 200 OK\r\n" + fields + b"\r\nabc", close_after=True))
    expected = ("abc", False) if cause is None else (client_error("GET", api.url + "/api/apps", cause), True)
    assert mcp_factory(api_url=api.url).call("list_apps") == expected


# ---- HTTP/2 --------------------------------------------------------------

@pytest.fixture
def h2(cert):
    with H2Peer(cert) as peer:
        yield peer


# The head and some of the body reach the client before what ends the stream.
CUT_H2 = [head(200), data(b'{"items": [1, 2, 3', end=False), pause(0.5)]
NO_END_STREAM = "HTTP/2 stream ended without END_STREAM (reset or protocol error)"


@pytest.mark.parametrize("answer,text", [
    (CUT_H2 + [reset(2)], "HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)"),
    ([head(200, [("content-length", "20")])] + CUT_H2[1:] + [reset(0)],
     "transfer closed with 2 bytes remaining to read"),
    (CUT_H2 + [reset(0)], NO_END_STREAM),
    # More than the client's maximum frame size (16384): the session ends.
    ([head(200), data(b"x" * 20000)], NO_END_STREAM),
], ids=["reset-error", "reset-short-of-length", "reset-no-error", "oversized-frame"])
def test_http2_stream_that_ends_before_end_stream_is_a_read_error(mcp_factory, h2, cert, answer, text):
    h2.script(answer)
    session = mcp_factory(api_url=h2.url, extra_env={"SSL_CERT_FILE": cert[0]})
    assert session.call("list_apps") == (text, True)
    assert session.call("list_apps") == ("{}", False)
    assert h2.requests == 2


# The flag that ends a stream may come on a header block as well as on DATA.
@pytest.mark.parametrize("answer,text", [
    ([head(200, end=True)], ""),
    ([head(200), data(ITEMS, end=False), trailers([("x-checksum", "1")])], ITEMS_TEXT),
], ids=["on-head", "on-trailers"])
def test_http2_stream_ended_by_a_header_block_is_complete(mcp_factory, h2, cert, answer, text):
    h2.script(answer)
    session = mcp_factory(api_url=h2.url, extra_env={"SSL_CERT_FILE": cert[0]})
    assert session.call("list_apps") == (text, False)


# ---- no password in any text -----------------------------------------------

@pytest.mark.parametrize("proxy,cause", [
    ("http://puser:SECRET@127.0.0.1:99999", "Unsupported proxy syntax in 'http://puser:***@127.0.0.1:99999'"),
    ("xyz://puser:SECRET@127.0.0.1:1", "Unsupported proxy scheme for 'xyz://puser:***@127.0.0.1:1'"),
    ("http://puser:SEC RET@127.0.0.1:1",
     'invalid proxy URL "http://puser:***@127.0.0.1:1": invalid password in URL user information'),
    ("puser:SEC RET@127.0.0.1:1",
     'invalid proxy URL "puser:***@127.0.0.1:1": invalid password in URL user information'),
], ids=["bad-port", "bad-scheme", "blank-in-password", "blank-no-scheme"])
def test_proxy_password_is_masked(mcp_factory, proxy, cause):
    session = mcp_factory(api_url="http://kelvane-api.invalid:8080", extra_env={"HTTP_PROXY": proxy})
    assert session.call("list_apps") == (
        client_error("GET", "http://kelvane-api.invalid:8080/api/apps", cause), True)


@pytest.mark.parametrize("base,text", [
    ("http://user:SECRET@127.0.0.1:1/%zz",
     'parse "http://user:***@127.0.0.1:1/%zz/api/apps": invalid URL escape "%zz"'),
    # The fault lies in the password itself: the cause must not quote it.
    ("http://user:SE%zzCRET@127.0.0.1:1",
     'parse "http://user:***@127.0.0.1:1/api/apps": invalid password in URL user information'),
    ("http://user:SE/C#RET@127.0.0.1:1",
     'parse "http://user:***@127.0.0.1:1/api/apps": invalid password in URL user information'),
], ids=["bad-path", "bad-escape-in-password", "slash-and-hash-in-password"])
def test_password_of_a_base_url_that_does_not_parse_is_masked(mcp_factory, base, text):
    assert mcp_factory(api_url=base).call("list_apps") == (text, True)


def test_password_in_a_location_is_masked(mcp_factory, api):
    hops = [Reply.redirect(302, "http://u:SECRET@127.0.0.1:%d/api/r%d" % (api.port, n)) for n in range(1, 11)]
    api.script(*hops, Reply.redirect(302, "http://u:SECRET@[::1"))
    session = mcp_factory(api_url=api.url)
    last = "http://u:***@127.0.0.1:%d/api/r10" % api.port
    assert session.call("backup_now") == (client_error("POST", last, "stopped after 10 redirects"), True)
    cause = 'failed to parse Location header "http://u:***@[::1": missing "]" in host'
    assert session.call("list_apps") == (client_error("GET", api.url + "/api/apps", cause), True)


# ---- the same rules with another call in flight beside -------------------

MODERN_META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {}}


def hold_a_call_beside(session, fake):
    """Starts a modern call whose answer the fake holds back, on a connection
    of its own; returns the Event that releases it."""
    import threading
    held = threading.Event()
    fake.script(Reply(200, b'"beside"', hold=held))
    session.send({"jsonrpc": "2.0", "id": "beside", "method": "tools/call",
                  "params": {"name": "nodes", "_meta": MODERN_META}})
    assert fake.wait_held()
    return held


def finish_the_call_beside(session, held):
    held.set()
    line = session.read_line()
    assert b'"id":"beside"' in line and b'\\"beside\\"' in line


@pytest.mark.parametrize("tool,args,method,target", [
    ("delete_app", {"app": "old"}, "DELETE", "/api/apps/old"),
    ("nodes_reboot", {"name": "n1"}, "POST", "/api/nodes/n1/reboot"),
])
def test_action_is_sent_once_while_another_call_is_in_flight(mcp_factory, api, tool, args, method, target):
    session = mcp_factory(api_url=api.url)
    held = hold_a_call_beside(session, api)
    api.script(Reply(), Reply(hang_up=True))
    session.call("status")
    assert session.call(tool, args) == (client_error(method, api.url + target, LOST), True)
    assert [(r.method, r.target) for r in api.requests] == [
        ("GET", "/api/nodes/status"), ("GET", "/api/status"), (method, target)]
    finish_the_call_beside(session, held)


def test_stray_bytes_never_answer_a_call_while_another_is_in_flight(mcp_factory, api):
    session = mcp_factory(api_url=api.url)
    held = hold_a_call_beside(session, api)
    api.script(Reply(200, b'"listed"', afterwards=b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"),
               Reply(200, b'"restarted"'))
    assert session.call("list_apps") == ('"listed"', False)
    assert api.wait_idle()
    assert session.call("restart_app", {"app": "shop"}) == ('"restarted"', False)
    finish_the_call_beside(session, held)
    connections = {r.target: r.connection for r in api.requests}
    assert connections["/api/apps/shop/restart"] not in (connections["/api/apps"], connections["/api/nodes/status"])


def test_cut_gzip_is_a_read_error_while_another_call_is_in_flight(mcp_factory, api):
    session = mcp_factory(api_url=api.url)
    held = hold_a_call_beside(session, api)
    api.script(Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                     % (len(GZIPPED) - 8) + GZIPPED[:-8]))
    assert session.call("list_apps") == ("gzip body cut off before the end of its stream", True)
    finish_the_call_beside(session, held)
