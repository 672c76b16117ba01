"""Confirmation over HTTP (KELVANE_CONFIRM=destructive): the 2026-07-28 round
trip answered with status 200, a request state good only for the client it
was issued to and only over HTTP, copies of the server sharing
KELVANE_STATE_KEY, and the 2025-06-18 call that has no session to ask in.
Every case also checks what reached the control API: nothing until a person
said yes, then exactly one request."""
import json
import os

import pytest

from fakeapi import FakeApi
from http_server import HttpServer
from test_confirm import (BAD_STATE, FORM, KEY_A, KEY_B, NOT_CONFIRMED, SHOP, YES, ask, legacy, legacy_result,
                          question, retry, sent)
from test_http import era_headers
from test_modern import error, tool_result

ALICE, BOB = "alice-s3cret", "bob-s3cret"
# Two clients that may both call delete_app: only the state tells them apart.
CLIENTS = [{"name": "alice", "token": ALICE}, {"name": "bob", "token": BOB}]
DELETE = era_headers("tools/call", "delete_app")
DELETED_SHOP = [("DELETE", "/api/apps/shop")]


@pytest.fixture
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture
def serve(api, tmp_path):
    """Starts HTTP servers asking for confirmation, each in its own directory."""
    servers = []

    def start(key=KEY_A):
        workdir = tmp_path / ("server-%d" % len(servers))
        os.mkdir(workdir)
        env = {"KELVANE_CONFIRM": "destructive", "KELVANE_STATE_KEY": key}
        servers.append(HttpServer(str(workdir), api_url=api.url, env=env, clients=CLIENTS))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def stdio(mcp_factory, api):
    """The program on stdio with the HTTP servers' key."""
    return mcp_factory(api_url=api.url, extra_env={"KELVANE_CONFIRM": "destructive", "KELVANE_STATE_KEY": KEY_A})


def asked(server, id_, token=ALICE):
    """Calls delete_app for shop; checks the question came as one 200 answer
    and returns its state."""
    answer = server.post(ask(id_, "delete_app", SHOP), DELETE, token=token)
    assert (answer.status, answer.header("Content-Type")) == (200, "application/json")
    assert answer.body.endswith(b"\n") and answer.body.count(b"\n") == 1
    return question(answer.body[:-1], id_)[1]


def retried(server, id_, state, token=ALICE, responses=YES):
    """The retry of delete_app for shop: (status, body)."""
    answer = server.post(retry(id_, "delete_app", SHOP, state, responses), DELETE, token=token)
    return answer.status, answer.body


def done(id_):
    return 200, tool_result(id_, "{}") + b"\n"


def refused(id_):
    return 200, error(id_, -32602, BAD_STATE) + b"\n"


# ---- the round trip -----------------------------------------------------------

def test_yes_sends_the_call_once(serve, api):
    server = serve()
    state = asked(server, 1)
    assert sent(api) == []
    assert retried(server, 2, state) == done(2)
    assert sent(api) == DELETED_SHOP
    assert retried(server, 3, state) == refused(3)
    assert sent(api) == DELETED_SHOP


@pytest.mark.parametrize("responses", [
    {"confirm": {"action": "decline"}},
    {"confirm": {"action": "cancel"}},
    {"confirm": {"action": "accept", "content": {"confirm": False}}},
], ids=["decline", "cancel", "false"])
def test_anything_but_yes_sends_nothing_and_spends_the_state(serve, api, responses):
    server = serve()
    state = asked(server, 1)
    assert retried(server, 2, state, responses=responses) == (200, tool_result(2, NOT_CONFIRMED, True) + b"\n")
    assert retried(server, 3, state) == refused(3)
    assert sent(api) == []


def test_client_that_cannot_answer_is_refused_with_400(serve, api):
    answer = serve().post(ask(1, "delete_app", SHOP, caps={}), DELETE)
    assert (answer.status, answer.body) == (400, error(1, -32021, "missing required client capability: elicitation",
                                                       {"requiredCapabilities": {"elicitation": {}}}) + b"\n")
    assert sent(api) == []


# ---- whose state it is ----------------------------------------------------------

def test_state_is_good_only_for_the_client_asked_over_http(serve, api, stdio):
    server = serve()
    state = asked(server, 1)
    assert retried(server, 2, state, token=BOB) == refused(2)
    stdio.send_line(retry(3, "delete_app", SHOP, state))
    assert stdio.read_line() == error(3, -32602, BAD_STATE)
    assert sent(api) == []
    # Neither refusal spent it: the client asked can still say yes.
    assert retried(server, 4, state) == done(4)
    assert sent(api) == DELETED_SHOP


def test_stdio_state_is_refused_over_http(serve, api, stdio):
    server = serve()
    stdio.send_line(ask(1, "delete_app", SHOP))
    _, state = question(stdio.read_line(), 1)
    assert retried(server, 2, state, token=ALICE) == refused(2)
    assert retried(server, 3, state, token=BOB) == refused(3)
    assert sent(api) == []
    stdio.send_line(retry(4, "delete_app", SHOP, state))
    assert stdio.read_line() == tool_result(4, "{}")
    assert sent(api) == DELETED_SHOP


@pytest.mark.parametrize("key_retrying,accepted", [(KEY_A, True), (KEY_B, False)], ids=["shared-key", "other-key"])
def test_state_from_another_server(serve, api, key_retrying, accepted):
    asking, retrying = serve(KEY_A), serve(key_retrying)
    state = asked(asking, 1)
    if accepted:
        assert retried(retrying, 2, state) == done(2)
        assert sent(api) == DELETED_SHOP
    else:
        assert retried(retrying, 2, state) == refused(2)
        assert sent(api) == []


# ---- 2025-06-18 ----------------------------------------------------------------

def test_legacy_call_that_needs_a_yes_is_refused(serve, api):
    """Declaring elicitation in initialize does not help: there is no session
    to send the question in."""
    server = serve()
    initialize = legacy(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": FORM,
                                          "clientInfo": {"name": "t", "version": "1"}})
    assert server.post(initialize).status == 200
    version = [("MCP-Protocol-Version", "2025-06-18")]
    answer = server.post(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}), version)
    assert (answer.status, answer.body) == (200, legacy_result(
        1, "confirmation required, and this client cannot give it (no elicitation capability): nothing was sent",
        True) + b"\n")
    assert sent(api) == []
    # A call that needs no yes still goes out.
    answer = server.post(legacy(2, "tools/call", {"name": "create_app", "arguments": {"name": "shop"}}), version)
    assert (answer.status, json.loads(answer.body)["result"]["isError"]) == (200, False)
    assert sent(api) == [("POST", "/api/apps")]
