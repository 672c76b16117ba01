"""The HTTP mode as an OAuth resource server: its metadata, its challenges
and its settings, over real connections."""
import json
import os
import subprocess
import threading
import time

import pytest

from fakeapi import FakeApi, free_port
from http_server import HttpServer, base_env, write_clients_file
from mcp_session import program_path

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
ISSUER = "http://127.0.0.1:9/realms/kelvane"  # never reached by these tests
PUBLIC = "https://mcp.example/mcp"
PRM_URL = "https://mcp.example/.well-known/oauth-protected-resource/mcp"
ORIGIN = "https://inspector.example"
OAUTH = {"KELVANE_OAUTH_ISSUER": ISSUER, "KELVANE_PUBLIC_URL": PUBLIC, "KELVANE_ALLOWED_ORIGINS": ORIGIN}
UNAUTHORIZED = b'{"error":{"code":-32600,"message":"missing or unknown bearer token"},"id":null,"jsonrpc":"2.0"}\n'


@pytest.fixture(scope="module")
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture(scope="module")
def server(api, tmp_path_factory):
    with HttpServer(tmp_path_factory.mktemp("oauth"), api_url=api.url, env=OAUTH) as running:
        yield running


def test_metadata_at_both_paths(server):
    expected = {"resource": PUBLIC, "authorization_servers": [ISSUER], "scopes_supported": ["kelvane:read"],
                "bearer_methods_supported": ["header"], "resource_name": "kelvane-mcp"}
    for path in ("/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"):
        # No token and a foreign Origin change nothing.
        answer = server.request("GET", path, headers=[("Origin", "https://elsewhere.example")])
        assert answer.status == 200, path
        assert json.loads(answer.body) == expected
        assert answer.header("Access-Control-Allow-Origin") == "*"
        assert answer.header("Content-Type") == "application/json"
        head = server.request("HEAD", path)
        assert (head.status, head.body) == (200, b"")
        options = server.request("OPTIONS", path, headers=[("Origin", ORIGIN)])
        assert (options.status, options.header("Access-Control-Allow-Origin")) == (204, "*")
        refused = server.request("DELETE", path)
        assert (refused.status, refused.header("Allow")) == (405, "GET, HEAD, OPTIONS")


@pytest.mark.parametrize("token, challenge", [
    (None, 'Bearer resource_metadata="%s", scope="kelvane:read"' % PRM_URL),
    ("not-a-known-token", 'Bearer resource_metadata="%s", scope="kelvane:read", error="invalid_token"' % PRM_URL),
    ("eyJhbGciOiJSUzI1NiJ9.e30.c2ln",
     'Bearer resource_metadata="%s", scope="kelvane:read", error="invalid_token"' % PRM_URL),
])
def test_challenges(server, token, challenge):
    answer = server.post(PING, token=token)
    assert (answer.status, answer.header("WWW-Authenticate"), answer.body) == (401, challenge, UNAUTHORIZED)
    if token:
        assert token.encode() not in b"".join(v.encode() for _, v in answer.headers)
        assert token.encode() not in server.stderr()


def test_static_token_still_admits(server):
    assert (server.post(PING).status, server.post(PING).body) == (200, PONG)


def test_browser_origin_preflight_and_exposed_headers(server):
    preflight = server.request("OPTIONS", "/mcp", headers=[("Origin", ORIGIN),
                                                          ("Access-Control-Request-Method", "POST")])
    assert preflight.status == 204
    assert preflight.header("Access-Control-Allow-Origin") == ORIGIN
    assert preflight.header("Access-Control-Allow-Methods") == "POST"
    allowed = {h.strip().lower() for h in preflight.header("Access-Control-Allow-Headers").split(",")}
    assert {"authorization", "content-type", "accept", "mcp-protocol-version", "mcp-method", "mcp-name",
            "last-event-id"} <= allowed
    assert preflight.header("Vary") == "Origin"
    for token in (None, "alice-s3cret"):
        answer = server.post(PING, headers=[("Origin", ORIGIN)], token=token)
        assert answer.header("Access-Control-Allow-Origin") == ORIGIN
        assert answer.header("Access-Control-Expose-Headers") == "WWW-Authenticate, Mcp-Session-Id"
    # Another origin is refused as before, with no CORS header.
    other = server.request("OPTIONS", "/mcp", headers=[("Origin", "https://evil.example")])
    assert (other.status, other.header("Access-Control-Allow-Origin")) == (403, None)


def test_oauth_without_clients_file(api, tmp_path):
    with HttpServer(tmp_path, api_url=api.url, env=dict(OAUTH, KELVANE_CLIENTS_FILE=None)) as server:
        answer = server.post(PING)  # the static token is no one's now
        assert answer.status == 401
        assert 'error="invalid_token"' in answer.header("WWW-Authenticate")


def test_without_oauth_nothing_changes(api, tmp_path):
    with HttpServer(tmp_path, api_url=api.url, env={"KELVANE_ALLOWED_ORIGINS": ORIGIN}) as server:
        assert server.request("GET", "/.well-known/oauth-protected-resource").status == 404
        assert server.post(PING, token=None).header("WWW-Authenticate") == "Bearer"
        answer = server.post(PING, headers=[("Origin", ORIGIN)])
        assert answer.header("Access-Control-Allow-Origin") is None
        assert server.request("OPTIONS", "/mcp", headers=[("Origin", ORIGIN)]).status == 405


def test_start_refusals(tmp_path):
    listen = "127.0.0.1:%d" % free_port()
    cases = [
        ({"KELVANE_OAUTH_ISSUER": "http://as.example"},
         'KELVANE_OAUTH_ISSUER="http://as.example" is http for a host that is not loopback: use https'),
        ({"KELVANE_OAUTH_ISSUER": ISSUER}, "KELVANE_PUBLIC_URL is required with KELVANE_OAUTH_ISSUER"),
        ({"KELVANE_PUBLIC_URL": PUBLIC}, "KELVANE_PUBLIC_URL is set but KELVANE_OAUTH_ISSUER is not"),
        (dict(OAUTH, KELVANE_OAUTH_SCOPES="a b"),
         'KELVANE_OAUTH_SCOPES="a b" is not three distinct scope names (read write admin)'),
        (dict(OAUTH, KELVANE_OAUTH_INTROSPECTION_CLIENT="rs"),
         "KELVANE_OAUTH_INTROSPECTION_CLIENT and KELVANE_OAUTH_INTROSPECTION_SECRET_FILE go together: "
         "set both or neither"),
    ]
    for env, message in cases:
        full = base_env()
        full["KELVANE_CLIENTS_FILE"] = write_clients_file(os.path.join(tmp_path, "clients.json"))
        full.update(env)
        done = subprocess.run([program_path(), "--listen", listen], env=full, capture_output=True, timeout=10)
        assert (done.returncode, done.stdout, done.stderr) == (1, b"", ("kelvane-mcp: " + message + "\n").encode())


# ---- Tokens of an issuer ---------------------------------------------------------------

from fake_issuer import FakeIssuer  # noqa: E402

LIST = b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}'


@pytest.fixture
def issuer():
    with FakeIssuer() as running:
        yield running


def oauth_server(tmp_path, api, issuer, **env):
    settings = {"KELVANE_OAUTH_ISSUER": issuer.url, "KELVANE_PUBLIC_URL": PUBLIC}
    settings.update(env)
    server = HttpServer(tmp_path, api_url=api.url, env=settings)
    assert issuer.wait_set_fetches(1), "the key set was not fetched at start"
    return server


def invalid(answer):
    return answer.status == 401 and 'error="invalid_token"' in answer.header("WWW-Authenticate")


def test_tokens_checked_under_the_issuer_keys(api, issuer, tmp_path):
    with oauth_server(tmp_path, api, issuer, KELVANE_OAUTH_AUDIENCES="api://kelvane") as server:
        for key in issuer.keys:  # RS256 and ES256
            answer = server.post(PING, token=issuer.token(key=key, aud=PUBLIC, scope="kelvane:read"))
            assert (answer.status, answer.body) == (200, PONG), key.kind
        assert server.post(PING, token=issuer.token(aud="api://kelvane")).status == 200
        assert server.wait_log(lambda line: "client=user-1 " in line)
        refused = [
            issuer.token(aud="https://other.example/mcp"),                 # another resource
            issuer.token(aud=PUBLIC, exp=int(time.time()) - 120),          # expired
            issuer.token(aud=PUBLIC, iss="https://elsewhere.example"),      # another issuer
            issuer.token(aud=PUBLIC, header={"typ": "JWT"}),               # a type not accepted
            issuer.token(aud=PUBLIC)[:-4] + "AAAA",                        # signature broken
        ]
        for token in refused:
            assert invalid(server.post(PING, token=token)), token
        assert issuer.set_fetches == 1
        # A token is never written to the log.
        assert not any(token.split(".")[2].encode() in server.stderr() for token in refused)


def test_token_type_setting_admits_jwt(api, issuer, tmp_path):
    with oauth_server(tmp_path, api, issuer, KELVANE_OAUTH_TOKEN_TYPES="JWT") as server:
        assert server.post(PING, token=issuer.token(aud=PUBLIC, header={"typ": "JWT"})).status == 200
        assert invalid(server.post(PING, token=issuer.token(aud=PUBLIC)))


def test_rotation_fetches_the_set_once(api, issuer, tmp_path):
    with oauth_server(tmp_path, api, issuer) as server:
        old_key = issuer.keys[0]
        assert server.post(PING, token=issuer.token(aud=PUBLIC)).status == 200
        issuer.rotate()
        for i in range(5):
            assert server.post(PING, token=issuer.token(aud=PUBLIC, sub="user-%d" % i)).status == 200
        assert issuer.set_fetches == 2
        # The old key left the set: a token it signs now names an unknown
        # key, and within the cooldown no fetch follows.
        assert invalid(server.post(PING, token=issuer.token(key=old_key, aud=PUBLIC, sub="late")))
        assert issuer.set_fetches == 2


def test_random_kids_fetch_at_most_once_per_cooldown(api, issuer, tmp_path):
    with oauth_server(tmp_path, api, issuer) as server:
        conn = server.connect()
        for i in range(1000):
            token = issuer.token(aud=PUBLIC, kid="random-%d" % i)
            assert invalid(server.post(PING, token=token, conn=conn))
        conn.close()
        assert issuer.set_fetches <= 2  # the one at start, and at most one for the misses


def test_hanging_key_set_holds_up_no_known_key_and_no_static_token(api, issuer, tmp_path):
    with oauth_server(tmp_path, api, issuer) as server:
        known = issuer.token(aud=PUBLIC)
        issuer.hang_set.set()
        # A token naming a new key starts a fetch that never answers.
        waiting = []
        thread = threading.Thread(target=lambda: waiting.append(
            server.post(PING, token=issuer.token(aud=PUBLIC, kid="new-key"))))
        thread.start()
        assert issuer.wait_set_fetches(2)
        for token in ("alice-s3cret", known):
            started = time.monotonic()
            answer = server.post(PING, token=token)
            assert (answer.status, answer.body) == (200, PONG)
            assert time.monotonic() - started < 0.1
        thread.join(10)
        assert waiting[0].status == 503 and waiting[0].header("Retry-After") == "5"


def test_no_keys_at_start_waits_then_503(api, issuer, tmp_path):
    issuer.hang_set.set()
    with oauth_server(tmp_path, api, issuer) as server:
        started = time.monotonic()
        answer = server.post(PING, token=issuer.token(aud=PUBLIC))
        waited = time.monotonic() - started
        assert (answer.status, answer.header("Retry-After"), answer.header("WWW-Authenticate")) == (503, "5", None)
        assert 1.0 < waited < 10.0
        # Static tokens are answered meanwhile.
        assert server.post(PING).status == 200


# ---- Rights ------------------------------------------------------------------------------

from test_confirm import KEY_A, SHOP  # noqa: E402
from test_confirm_http import DELETE, asked, done, refused, retried  # noqa: E402
from test_http import era_headers, legacy  # noqa: E402


def forbidden(needed_and_held):
    return ('Bearer error="insufficient_scope", scope="%s", resource_metadata="%s"' % (needed_and_held, PRM_URL))


def call(id_, name, arguments):
    return legacy(id_, "tools/call", {"name": name, "arguments": arguments})


def test_scopes_decide_calls_before_anything_is_sent(issuer, tmp_path):
    with FakeApi() as api, oauth_server(tmp_path, api, issuer) as server:
        read = issuer.token(aud=PUBLIC, scope="openid kelvane:read")
        none = issuer.token(aud=PUBLIC, scope="openid profile", sub="nobody")
        cases = [
            (read, "create_app", {"name": "x"}, "kelvane:write kelvane:read"),
            (read, "delete_app", {"app": "x"}, "kelvane:admin kelvane:read"),
            (issuer.token(aud=PUBLIC, scope="kelvane:write"), "delete_app", {"app": "x"},
             "kelvane:admin kelvane:write"),
            (none, "list_apps", {}, "kelvane:read"),
        ]
        for token, tool, arguments, scope in cases:
            answer = server.post(call(7, tool, arguments), token=token)
            assert (answer.status, answer.header("WWW-Authenticate")) == (403, forbidden(scope)), tool
            body = json.loads(answer.body)
            assert (body["id"], body["error"]["code"]) == (7, -32600)
        assert api.requests == []
        # tools/list shows every tool whatever the scopes, so that a client
        # knows what to step up for.
        listed = json.loads(server.post(LIST, token=none).body)["result"]["tools"]
        assert {"create_app", "delete_app", "list_apps"} <= {tool["name"] for tool in listed}
        # The step-up: a token with the write scope makes the call.
        wider = issuer.token(aud=PUBLIC, scope="kelvane:read kelvane:write")
        assert server.post(call(8, "create_app", {"name": "x"}), token=wider).status == 200
        assert [(r.method, r.target) for r in api.requests] == [("POST", "/api/apps")]
        assert server.post(call(9, "list_apps", {}), token=issuer.token(aud=PUBLIC, scp=["kelvane:admin"])).status \
            == 200


def test_request_states_are_bound_to_issuer_and_subject(issuer, tmp_path):
    # Both identities are named "team" by one rule: only their subjects
    # tell them apart.
    clients = [{"name": "team", "match": {"claim": "groups", "contains": "ops"}}]
    env = {"KELVANE_CONFIRM": "destructive", "KELVANE_STATE_KEY": KEY_A, "KELVANE_OAUTH_ISSUER": issuer.url,
           "KELVANE_PUBLIC_URL": PUBLIC}
    with FakeApi() as api, HttpServer(tmp_path, api_url=api.url, env=env, clients=clients) as server:
        assert issuer.wait_set_fetches(1)
        alice = issuer.token(aud=PUBLIC, sub="alice", scope="kelvane:admin", groups=["ops"])
        bob = issuer.token(aud=PUBLIC, sub="bob", scope="kelvane:admin", groups=["ops"])
        state = asked(server, 1, token=alice)
        assert retried(server, 2, state, token=bob) == refused(2)
        assert retried(server, 3, state, token=alice) == done(3)
        assert [(r.method, r.target) for r in api.requests] == [("DELETE", "/api/apps/shop")]
        assert server.wait_log(lambda line: "client=team " in line)


def test_clients_file_rules_name_and_narrow(api, issuer, tmp_path):
    clients = [
        {"name": "alice", "token": "alice-s3cret"},
        {"name": "ops-team", "match": {"claim": "groups", "contains": "ops"}, "read_only": True},
        {"name": "carol", "match": {"iss_sub": issuer.url + " carol"}},
    ]
    settings = {"KELVANE_OAUTH_ISSUER": issuer.url, "KELVANE_PUBLIC_URL": PUBLIC}
    with HttpServer(tmp_path, api_url=api.url, env=settings, clients=[dict(c) for c in clients]) as server:
        issuer.wait_set_fetches(1)
        ops = issuer.token(aud=PUBLIC, sub="dana", groups=["ops"], scope="kelvane:admin")
        listed = json.loads(server.post(LIST, token=ops).body)["result"]["tools"]
        assert "delete_app" not in {tool["name"] for tool in listed}
        assert server.post(PING, token=issuer.token(aud=PUBLIC, sub="carol")).status == 200
        assert server.post(PING, token=issuer.token(aud=PUBLIC, sub="erin")).status == 200
        # The log names the rule's caller and the identity the token carried.
        for name, sub in (("ops-team", "dana"), ("carol", "carol"), ("erin", "erin")):
            expected = "client=%s issuer=%s subject=%s method=" % (name, issuer.url, sub)
            assert server.wait_log(lambda line: expected in line), expected
        assert server.post(PING, token="alice-s3cret").status == 200
        assert server.wait_log(lambda line: "client=alice method=ping " in line)
