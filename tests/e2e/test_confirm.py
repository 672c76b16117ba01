"""Confirmation before a call that changes the live system (KELVANE_CONFIRM):
the 2026-07-28 round trip with a signed request state, the 2025-06-18
elicitation/create question on stdio, and the settings checked at start.
Every case also checks what reached the control API: nothing until a person
said yes, then exactly one request."""
import functools
import json
import time

import pytest

from conftest import run_once
from fakeapi import FakeApi
from test_modern import VERSION, error, modern, tool_result

CAPS = "io.modelcontextprotocol/clientCapabilities"
VERSION_KEY = "io.modelcontextprotocol/protocolVersion"
SERVER_INFO = {"io.modelcontextprotocol/serverInfo": {"name": "kelvane-mcp", "version": "1.0.0"}}
FORM = {"elicitation": {}}
YES = {"confirm": {"action": "accept", "content": {"confirm": True}}}
NOT_CONFIRMED = "not confirmed: nothing was sent"
BAD_STATE = "invalid or expired requestState"
KEY_A, KEY_B = "0123456789abcdef" * 4, "fedcba9876543210" * 4
SHOP = {"app": "shop"}


def ask(id_, name, arguments, caps=FORM, **extra):
    """A modern tools/call line; `extra` adds requestState, inputResponses."""
    params = dict({"name": name, "arguments": arguments}, **extra)
    return modern(id_, "tools/call", params, meta={VERSION_KEY: VERSION, CAPS: caps})


def retry(id_, name, arguments, state, responses=YES):
    return ask(id_, name, arguments, requestState=state, inputResponses=responses)


def legacy(id_, method, params=None):
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message, separators=(",", ":")).encode()


def legacy_result(id_, text, is_error=False):
    return json.dumps({"id": id_, "jsonrpc": "2.0", "result": {
        "content": [{"text": text, "type": "text"}], "isError": is_error}},
        separators=(",", ":")).encode()


def legacy_answer(id_, result):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "result": result}, separators=(",", ":")).encode()


def check_confirm_schema(schema):
    """The one yes/no field the question asks for; title and wording are free."""
    field = schema["properties"]["confirm"]
    assert field["type"] == "boolean"
    assert schema == {"type": "object", "properties": {"confirm": field}, "required": ["confirm"]}


def question(line, id_):
    """Checks an input_required reply field by field; returns (message, state)."""
    reply = json.loads(line)
    assert (reply["id"], reply["jsonrpc"], set(reply)) == (id_, "2.0", {"id", "jsonrpc", "result"})
    result = reply["result"]
    params = result["inputRequests"]["confirm"]["params"]
    check_confirm_schema(params["requestedSchema"])
    state = result["requestState"]
    assert isinstance(state, str) and state
    assert result == {"_meta": SERVER_INFO,
                      "inputRequests": {"confirm": {"method": "elicitation/create", "params": {
                          "mode": "form", "message": params["message"],
                          "requestedSchema": params["requestedSchema"]}}},
                      "requestState": state, "resultType": "input_required"}
    return params["message"], state


def sent(api):
    return [(r.method, r.target) for r in api.requests]


def changed_at(position):
    def change(state):
        i = position % len(state)
        return state[:i] + ("B" if state[i] == "A" else "A") + state[i + 1:]
    return change


@pytest.fixture
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture
def start(mcp_factory, api):
    def start_with(mode="destructive", **env):
        return mcp_factory(api_url=api.url, extra_env=dict(env, KELVANE_CONFIRM=mode))
    return start_with


# ---- settings --------------------------------------------------------------

SETTINGS = [
    # (variable, value, accepted)
    ("KELVANE_CONFIRM", "", True),
    ("KELVANE_CONFIRM", "off", True),
    ("KELVANE_CONFIRM", "destructive", True),
    ("KELVANE_CONFIRM", "writes", True),
    ("KELVANE_CONFIRM", "WRITES", False),
    ("KELVANE_CONFIRM", " writes", False),
    ("KELVANE_CONFIRM", "on", False),
    ("KELVANE_CONFIRM", "1", False),
    ("KELVANE_CONFIRM_TTL", "", True),
    ("KELVANE_CONFIRM_TTL", "1", True),
    ("KELVANE_CONFIRM_TTL", "3600", True),
    ("KELVANE_CONFIRM_TTL", "0", False),
    ("KELVANE_CONFIRM_TTL", "3601", False),
    ("KELVANE_CONFIRM_TTL", "-5", False),
    ("KELVANE_CONFIRM_TTL", "1.5", False),
    ("KELVANE_CONFIRM_TTL", "5s", False),
    ("KELVANE_CONFIRM_TTL", " 5", False),
    ("KELVANE_STATE_KEY", "", True),
    ("KELVANE_STATE_KEY", "ab" * 32, True),
    ("KELVANE_STATE_KEY", "AB" * 33, True),
    ("KELVANE_STATE_KEY", "ab" * 31, False),         # 62 digits: too short
    ("KELVANE_STATE_KEY", "ab" * 32 + "c", False),   # odd count
    ("KELVANE_STATE_KEY", "g" * 64, False),          # not hexadecimal
    ("KELVANE_STATE_KEY", "ab" * 31 + " ab", False),
]


@pytest.mark.parametrize("variable,value,accepted", SETTINGS,
                         ids=["%s=%r" % (v[0][8:], v[1]) if len(v[1]) < 12 else
                              "%s=%d:%s..%s" % (v[0][8:], len(v[1]), v[1][:2], v[1][-3:]) for v in SETTINGS])
def test_settings_are_checked_at_start(variable, value, accepted):
    done = run_once(ask(1, "list_apps", {}) + b"\n" if accepted else b"",
                    {"KELVANE_API_TOKEN": "t", "KELVANE_API_URL": "http://127.0.0.1:1", variable: value})
    if accepted:
        assert (done.returncode, done.stdout[:8]) == (0, b'{"id":1,')
        return
    assert (done.returncode, done.stdout) == (1, b"")
    line = done.stderr.decode()
    assert line.startswith("kelvane-mcp: " + variable + " ") or line.startswith("kelvane-mcp: %s=" % variable)
    assert line.endswith("\n") and line.count("\n") == 1
    if variable == "KELVANE_STATE_KEY" and value:
        assert value not in line  # a key never reaches a log


# ---- which calls ask (2026-07-28) -------------------------------------------

ASKS = [
    # (KELVANE_CONFIRM, tool, arguments, asks, request when it does not)
    (None, "delete_app", SHOP, False, ("DELETE", "/api/apps/shop")),
    ("off", "delete_app", SHOP, False, ("DELETE", "/api/apps/shop")),
    ("destructive", "delete_app", SHOP, True, None),
    ("destructive", "nodes_reboot", {"name": "n1"}, True, None),
    ("destructive", "create_app", {"name": "shop"}, False, ("POST", "/api/apps")),
    ("destructive", "list_apps", {}, False, ("GET", "/api/apps")),
    ("writes", "create_app", {"name": "shop"}, True, None),
    ("writes", "backup_now", {}, True, None),
    ("writes", "delete_app", SHOP, True, None),
    ("writes", "list_apps", {}, False, ("GET", "/api/apps")),
    ("writes", "status", {}, False, ("GET", "/api/status")),
]


@pytest.mark.parametrize("mode,name,arguments,asks,goes_out", ASKS,
                         ids=["%s-%s" % (a[0] or "unset", a[1]) for a in ASKS])
def test_which_calls_ask(mcp_factory, api, mode, name, arguments, asks, goes_out):
    env = {} if mode is None else {"KELVANE_CONFIRM": mode}
    session = mcp_factory(api_url=api.url, extra_env=env)
    session.send_line(ask(1, name, arguments))
    line = session.read_line()
    if asks:
        question(line, 1)
        assert sent(api) == []
    else:
        assert line == tool_result(1, "{}")
        assert sent(api) == [goes_out]


@functools.lru_cache(maxsize=1)
def tool_titles():
    out = run_once(modern(1, "tools/list") + b"\n").stdout
    return {t["name"]: t["title"] for t in json.loads(out)["result"]["tools"]}


QUESTIONS = [
    # (capabilities, tool, arguments, what it touches)
    (FORM, "delete_app", SHOP, "shop"),
    (FORM, "domains_remove", {"app": "shop", "host": "www.example.com"}, "www.example.com"),
    (FORM, "nodes_reboot", {"name": "node-7"}, "node-7"),
    (FORM, "dns_set", {"name": "www", "type": "A", "content": "192.0.2.1", "ttl": 60}, "www"),
    (FORM, "nodes_scale", {"name": "node-7", "type": "cx32", "disk": True}, "node-7"),
    ({"elicitation": {"form": {}}}, "delete_app", SHOP, "shop"),
    ({"elicitation": {"form": {}, "url": {}}}, "delete_app", SHOP, "shop"),
]


@pytest.mark.parametrize("caps,name,arguments,touched", QUESTIONS,
                         ids=[q[1] for q in QUESTIONS[:5]] + ["form", "form-and-url"])
def test_question_names_the_tool_the_target_and_every_argument(start, api, caps, name, arguments, touched):
    session = start("writes")
    session.send_line(ask("q", name, arguments, caps))
    message, _ = question(session.read_line(), "q")
    headline = message.split("Arguments:")[0]
    assert '"%s"' % tool_titles()[name] in headline, message
    assert '"%s"' % touched in headline, message
    for key, value in arguments.items():
        assert "%s=%s" % (key, json.dumps(value)) in message, message
    assert sent(api) == []


@pytest.mark.parametrize("caps", [{}, {"elicitation": {"url": {}}}, {"sampling": {}, "roots": {}}],
                         ids=["none", "url-only", "others"])
def test_client_that_cannot_answer_a_form_is_refused(start, api, caps):
    session = start()
    session.send_line(ask(1, "delete_app", SHOP, caps))
    assert session.read_line() == error(1, -32021, "missing required client capability: elicitation",
                                        {"requiredCapabilities": {"elicitation": {}}})
    assert sent(api) == []


# ---- the retry ---------------------------------------------------------------

def test_yes_sends_the_call_once(start, api):
    session = start()
    session.send_line(ask(1, "delete_app", SHOP))
    _, state = question(session.read_line(), 1)
    session.send_line(retry(2, "delete_app", SHOP, state))
    assert session.read_line() == tool_result(2, "{}")
    assert sent(api) == [("DELETE", "/api/apps/shop")]


ANSWERS_THAT_ARE_NOT_YES = [
    {"confirm": {"action": "decline"}},
    {"confirm": {"action": "cancel"}},
    {"confirm": {"action": "accept", "content": {"confirm": False}}},
    {"confirm": {"action": "accept", "content": {}}},
    {"confirm": {"action": "accept"}},
    {"confirm": {"action": "accept", "content": {"confirm": "true"}}},
    {"confirm": {"action": "accept", "content": {"confirm": 1}}},
    {"other": {"action": "accept", "content": {"confirm": True}}},
    {},
]


@pytest.mark.parametrize("responses", ANSWERS_THAT_ARE_NOT_YES,
                         ids=["decline", "cancel", "false", "no-field", "no-content", "string",
                              "number", "other-key", "empty"])
def test_anything_but_yes_sends_nothing_and_spends_the_state(start, api, responses):
    session = start()
    session.send_line(ask(1, "delete_app", SHOP))
    _, state = question(session.read_line(), 1)
    session.send_line(retry(2, "delete_app", SHOP, state, responses))
    assert session.read_line() == tool_result(2, NOT_CONFIRMED, True)
    # The same state cannot be brought back with a yes.
    session.send_line(retry(3, "delete_app", SHOP, state))
    assert session.read_line() == error(3, -32602, BAD_STATE)
    assert sent(api) == []


def test_answers_without_a_state_are_asked_again(start, api):
    session = start()
    session.send_line(ask(1, "delete_app", SHOP, inputResponses=YES))
    question(session.read_line(), 1)
    assert sent(api) == []


REFUSED_STATES = [
    # (how the retry differs from what was asked, name, arguments, state)
    ("first-char", "delete_app", SHOP, changed_at(0)),
    ("middle-char", "delete_app", SHOP, lambda s: changed_at(len(s) // 2)(s)),
    ("last-char", "delete_app", SHOP, changed_at(-1)),
    ("cut-short", "delete_app", SHOP, lambda s: s[:-4]),
    ("lengthened", "delete_app", SHOP, lambda s: s + "AAAA"),
    ("empty", "delete_app", SHOP, lambda s: ""),
    ("not-a-string", "delete_app", SHOP, lambda s: [s]),
    ("other-app", "delete_app", {"app": "shop2"}, lambda s: s),
    ("extra-argument", "delete_app", {"app": "shop", "force": True}, lambda s: s),
    ("no-arguments", "delete_app", {}, lambda s: s),
    ("other-tool", "restart_app", SHOP, lambda s: s),
]


@pytest.mark.parametrize("name,arguments,alter", [r[1:] for r in REFUSED_STATES],
                         ids=[r[0] for r in REFUSED_STATES])
def test_state_that_does_not_match_is_refused(start, api, name, arguments, alter):
    session = start("writes")  # restart_app asks too
    session.send_line(ask(1, "delete_app", SHOP))
    _, state = question(session.read_line(), 1)
    session.send_line(retry(2, name, arguments, alter(state)))
    assert session.read_line() == error(2, -32602, BAD_STATE)
    assert sent(api) == []


def test_state_is_good_for_one_call(start, api):
    session = start()
    session.send_line(ask(1, "delete_app", SHOP))
    _, state = question(session.read_line(), 1)
    session.send_line(retry(2, "delete_app", SHOP, state))
    assert session.read_line() == tool_result(2, "{}")
    session.send_line(retry(3, "delete_app", SHOP, state))
    assert session.read_line() == error(3, -32602, BAD_STATE)
    assert sent(api) == [("DELETE", "/api/apps/shop")]


def test_state_expires(start, api):
    session = start(KELVANE_CONFIRM_TTL="1")
    session.send_line(ask(1, "delete_app", SHOP))
    _, state = question(session.read_line(), 1)
    time.sleep(2.1)
    session.send_line(retry(2, "delete_app", SHOP, state))
    assert session.read_line() == error(2, -32602, BAD_STATE)
    assert sent(api) == []


@pytest.mark.parametrize("key_asking,key_retrying,accepted", [
    (None, None, False),
    (KEY_A, KEY_B, False),
    (KEY_A, None, False),
    (KEY_A, KEY_A, True),
    (KEY_A, KEY_A.upper(), True),
], ids=["own-keys", "other-key", "one-key", "shared-key", "shared-key-other-case"])
def test_state_from_another_process(start, api, key_asking, key_retrying, accepted):
    def env(key):
        return {} if key is None else {"KELVANE_STATE_KEY": key}
    asking, retrying = start(**env(key_asking)), start(**env(key_retrying))
    asking.send_line(ask(1, "delete_app", SHOP))
    _, state = question(asking.read_line(), 1)
    retrying.send_line(retry(2, "delete_app", SHOP, state))
    if accepted:
        assert retrying.read_line() == tool_result(2, "{}")
        assert sent(api) == [("DELETE", "/api/apps/shop")]
    else:
        assert retrying.read_line() == error(2, -32602, BAD_STATE)
        assert sent(api) == []


@pytest.mark.parametrize("mode", ["destructive", "writes"])
def test_tools_list_does_not_change(mode):
    lines = legacy(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": FORM,
                                     "clientInfo": {"name": "t", "version": "1"}}) + b"\n" + \
        legacy(1, "tools/list") + b"\n" + modern(2, "tools/list") + b"\n"
    off = run_once(lines, {"KELVANE_API_TOKEN": "t"})
    on = run_once(lines, {"KELVANE_API_TOKEN": "t", "KELVANE_CONFIRM": mode})
    assert off.stdout.count(b"\n") == 3 and b'"tools":[{"name":"list_apps"' in off.stdout
    assert on.stdout == off.stdout


# ---- 2025-06-18 on stdio -------------------------------------------------------

def initialize(session, capabilities=FORM):
    session.send_line(legacy(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": capabilities,
                                               "clientInfo": {"name": "t", "version": "1"}}))
    assert json.loads(session.read_line())["id"] == 0
    session.send_line(b'{"jsonrpc":"2.0","method":"notifications/initialized"}')


def legacy_question(line, id_):
    """Checks the program's own elicitation/create request; returns its message."""
    assert line.startswith(b'{"id":%s,"jsonrpc":"2.0","method":"elicitation/create","params":{"message":'
                           % json.dumps(id_).encode())
    request = json.loads(line)
    params = request["params"]
    check_confirm_schema(params["requestedSchema"])
    assert request == {"id": id_, "jsonrpc": "2.0", "method": "elicitation/create",
                       "params": {"message": params["message"], "requestedSchema": params["requestedSchema"]}}
    return params["message"]


def test_legacy_question_then_yes(start, api):
    session = start()
    initialize(session)
    session.send_line(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}))
    message = legacy_question(session.read_line(), "kelvane-confirm-1")
    assert '"Delete app"' in message and 'app="shop"' in message
    # While the question waits: a ping is answered, other requests keep their turn.
    session.send_line(legacy(2, "ping"))
    assert session.read_line() == b'{"id":2,"jsonrpc":"2.0","result":{}}'
    session.send_line(legacy(3, "tools/list"))
    assert session.read_line(timeout=0.3) is None
    assert sent(api) == []
    session.send_line(legacy_answer("kelvane-confirm-1", YES["confirm"]))
    assert session.read_line() == legacy_result(1, "{}")
    assert session.read_line().startswith(b'{"id":3,"jsonrpc":"2.0","result":{"tools":[')
    assert sent(api) == [("DELETE", "/api/apps/shop")]


LEGACY_NOT_YES = [
    ("decline", {"result": {"action": "decline"}}),
    ("cancel", {"result": {"action": "cancel"}}),
    ("false", {"result": {"action": "accept", "content": {"confirm": False}}}),
    ("no-field", {"result": {"action": "accept", "content": {}}}),
    ("error", {"error": {"code": -1, "message": "the person closed the dialog"}}),
    ("no-answer", None),
]


@pytest.mark.parametrize("answer", [a[1] for a in LEGACY_NOT_YES], ids=[a[0] for a in LEGACY_NOT_YES])
def test_legacy_anything_but_yes_sends_nothing(start, api, answer):
    session = start(KELVANE_CONFIRM_TTL="1")
    initialize(session)
    session.send_line(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}))
    legacy_question(session.read_line(), "kelvane-confirm-1")
    if answer is not None:
        session.send(dict({"jsonrpc": "2.0", "id": "kelvane-confirm-1"}, **answer))
    assert session.read_line(timeout=5) == legacy_result(1, NOT_CONFIRMED, True)
    assert sent(api) == []


def test_legacy_end_of_input_while_asking(start, api):
    session = start()
    initialize(session)
    session.send_line(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}))
    legacy_question(session.read_line(), "kelvane-confirm-1")
    session.proc.stdin.close()
    assert session.read_line() == legacy_result(1, NOT_CONFIRMED, True)
    assert session.read_line() is None
    assert session.proc.wait(timeout=10) == 0
    assert sent(api) == []


def test_legacy_question_id_differs_from_the_clients(start, api):
    session = start()
    initialize(session)
    session.send_line(legacy("kelvane-confirm-1", "ping"))
    assert session.read_line() == b'{"id":"kelvane-confirm-1","jsonrpc":"2.0","result":{}}'
    session.send_line(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}))
    legacy_question(session.read_line(), "kelvane-confirm-2")
    session.send_line(legacy_answer("kelvane-confirm-2", YES["confirm"]))
    assert session.read_line() == legacy_result(1, "{}")
    assert sent(api) == [("DELETE", "/api/apps/shop")]


@pytest.mark.parametrize("capabilities", [{}, {"sampling": {}, "roots": {}}], ids=["none", "others"])
def test_legacy_client_without_elicitation(start, api, capabilities):
    session = start()
    initialize(session, capabilities)
    session.send_line(legacy(1, "tools/call", {"name": "delete_app", "arguments": SHOP}))
    assert session.read_line() == legacy_result(1, "confirmation required, and this client cannot give it "
                                                   "(no elicitation capability): nothing was sent", True)
    assert sent(api) == []


def test_legacy_read_only_call_never_asks(start, api):
    session = start("writes")
    initialize(session)
    session.send_line(legacy(1, "tools/call", {"name": "list_apps", "arguments": {}}))
    assert session.read_line() == legacy_result(1, "{}")
    assert sent(api) == [("GET", "/api/apps")]
