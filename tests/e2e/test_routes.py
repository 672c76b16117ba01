"""The request every tool sends, seen on the wire by the recording fake."""
import json

import pytest

from conftest import golden_tools_list
from fakeapi import FakeApi, Reply

PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"

# (tool, arguments, method, request target, body bytes or None for no body)
ROUTES = [
    ("list_apps", {"x": 1}, "GET", "/api/apps", None),
    ("domains_list", {}, "GET", "/api/domains", None),
    ("domains_probe", {}, "GET", "/api/domains/probe", None),
    ("probe_apps", {}, "GET", "/api/probe", None),
    ("uptime_summary", {}, "GET", "/api/uptime/summary", None),
    ("backup_now", {}, "POST", "/api/backup/now", None),
    ("backup_log", {}, "GET", "/api/backup/log", None),
    ("backup_verify", {}, "POST", "/api/backup/verify", None),
    ("backup_verify_pitr", {}, "POST", "/api/backup/verify-pitr", None),
    ("backup_coverage", {}, "GET", "/api/backup/coverage", None),
    ("certs_list", {}, "GET", "/api/certs", None),
    ("nodes", {}, "GET", "/api/nodes/status", None),
    ("nodes_types", {}, "GET", "/api/nodes/types", None),
    ("status", {}, "GET", "/api/status", None),
    ("activity", {}, "GET", "/api/audit", None),
    ("create_app", {"name": "web", "stack": "store"}, "POST", "/api/apps",
     b'{"name":"web","stack":"store"}'),
    ("delete_app", {"app": "my app"}, "DELETE", "/api/apps/my%20app", None),
    ("app_config", {"app": "shop", "key": "port", "value": "8080"}, "POST",
     "/api/apps/shop/config", b'{"key":"port","value":"8080"}'),
    ("app_logs", {"app": "shop", "runtime": True, "tail": 100, "since": "30m",
                  "timestamps": True}, "GET",
     "/api/apps/shop/runtime-logs?tail=100&since=30m&timestamps=true", None),
    ("app_env_set", {"app": "shop", "key": "LOG_LEVEL", "value": "debug"}, "POST",
     "/api/apps/shop/env", b'{"vars":{"LOG_LEVEL":"debug"}}'),
    ("app_env_unset", {"app": "shop", "key": "LOG_LEVEL"}, "DELETE",
     "/api/apps/shop/env/LOG_LEVEL", None),
    ("app_env_list", {"app": "shop"}, "GET", "/api/apps/shop/env", None),
    ("services_add", {"app": "worker", "type": "postgres", "from": "web"}, "POST",
     "/api/apps/worker/services/postgres", b'{"from":"web"}'),
    ("services_remove", {"app": "shop", "type": "s3"}, "DELETE",
     "/api/apps/shop/services/s3", None),
    ("list_deploys", {"app": "a/b"}, "GET", "/api/apps/a%2Fb/deploys", None),
    ("rollback", {"app": "shop", "sha": "abc123"}, "POST", "/api/apps/shop/rollback",
     b'{"sha":"abc123"}'),
    ("restart_app", {"app": "shop"}, "POST", "/api/apps/shop/restart", None),
    ("run_command", {"app": "shop", "cmd": "sh -c 'echo \"<hi>\" & true'"}, "POST",
     "/api/apps/shop/run", b'{"cmd":"sh -c \'echo \\"\\u003chi\\u003e\\" \\u0026 true\'"}'),
    ("list_jobs", {"app": "shop"}, "GET", "/api/apps/shop/jobs", None),
    ("jobs_add", {"app": "shop", "name": "backup", "schedule": "*/15 * * * *"}, "POST",
     "/api/apps/shop/jobs", b'{"cmd":"","name":"backup","schedule":"*/15 * * * *"}'),
    ("jobs_remove", {"app": "shop", "name": "backup"}, "DELETE",
     "/api/apps/shop/jobs/backup", None),
    ("job_log", {"app": "shop", "name": "backup"}, "GET", "/api/apps/shop/jobs/backup/log", None),
    ("domains_add", {"app": "shop", "host": "shop.example.com", "kind": "app", "proxy": False},
     "POST", "/api/apps/shop/domains",
     b'{"host":"shop.example.com","kind":"app","proxy":false}'),
    ("domains_proxy", {"app": "shop", "host": "shop.example.com", "proxied": "yes"}, "POST",
     "/api/apps/shop/domains/shop.example.com/proxy", b'{"proxied":"yes"}'),
    ("domains_remove", {"app": "shop", "host": "shop.example.com"}, "DELETE",
     "/api/apps/shop/domains/shop.example.com", None),
    ("dns_set", {"name": "x.example.com", "type": "TXT", "content": "v=1", "ttl": 300},
     "POST", "/api/dns", b'{"content":"v=1","name":"x.example.com","ttl":300,"type":"TXT"}'),
    ("dns_remove", {"name": "*.example.com", "type": "AAAA"}, "DELETE",
     "/api/dns?name=%2A.example.com&type=AAAA", None),
    ("certs_add", {"app": "default", "certPem": PEM, "keyPem": "k"}, "POST",
     "/api/apps/default/cert",
     b'{"certPem":"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n",'
     b'"keyPem":"k"}'),
    ("certs_remove", {"app": "default"}, "DELETE", "/api/apps/default/cert", None),
    ("nodes_scale", {"name": "node-1", "type": "cpx32"}, "POST", "/api/nodes/node-1/scale",
     b'{"disk":false,"type":"cpx32"}'),
    ("nodes_power", {"name": "control", "action": "off"}, "POST", "/api/nodes/control/power",
     b'{"action":"off"}'),
    ("nodes_update", {"name": "control"}, "POST", "/api/nodes/control/update", None),
    ("nodes_reboot", {}, "POST", "/api/nodes//reboot", None),
    ("nodes_prune", {"name": "control"}, "POST", "/api/nodes/control/docker-prune", None),
    ("backup_restore", {"app": "shop"}, "POST", "/api/backup/restore", b'{"app":"shop"}'),
    ("backup_swap", {"app": "shop"}, "POST", "/api/backup/swap", b'{"app":"shop"}'),
    ("backup_drop_db", {}, "POST", "/api/backup/drop-db", b'{"name":""}'),
]


@pytest.fixture(scope="module")
def api():
    with FakeApi() as fake:
        yield fake


@pytest.fixture(scope="module")
def session(api):
    from mcp_session import McpSession
    s = McpSession(api_url=api.url, token="s3cret")
    yield s
    s.close()


def test_the_table_covers_every_catalogued_tool():
    catalogued = [t["name"] for t in json.loads(golden_tools_list())["tools"]]
    assert sorted(catalogued) == sorted(row[0] for row in ROUTES)


@pytest.mark.parametrize("tool,arguments,method,target,body", ROUTES,
                         ids=[row[0] for row in ROUTES])
def test_request_of_each_tool(api, session, tool, arguments, method, target, body):
    api.script(Reply(200, '{"ok": true}'))
    before = len(api.requests)
    text, is_error = session.call(tool, arguments)
    assert (text, is_error) == ('{\n  "ok": true\n}', False)
    assert len(api.requests) == before + 1
    request = api.requests[-1]
    assert (request.method, request.target) == (method, target)
    assert request.header("Authorization") == "Bearer s3cret"
    assert request.header("Content-Type") is None
    if body is None:
        assert request.body == b""
        assert request.header("Content-Length") == ("0" if method == "POST" else None)
    else:
        assert request.body == body
        assert request.header("Content-Length") == str(len(body))


@pytest.mark.parametrize("tool,arguments", [
    ("jobs_remove", {"app": "shop", "name": ".."}),
    ("delete_app", {"app": "."}),
    ("domains_proxy", {"app": "shop", "host": "..", "proxied": True}),
    ("nodes_power", {"name": "..", "action": "off"}),
])
def test_dot_segments_are_refused_without_a_request(api, session, tool, arguments):
    before = len(api.requests)
    text, is_error = session.call(tool, arguments)
    assert is_error is True
    assert text.startswith("refused: argument ")
    assert len(api.requests) == before


@pytest.mark.parametrize("status,is_error", [(200, False), (201, False), (399, False),
                                             (400, True), (404, True), (500, True)])
def test_status_decides_the_error_flag(api, session, status, is_error):
    api.script(Reply(status, "  plain reason \n"))
    assert session.call("status") == ("plain reason", is_error)


def test_reply_text_escapes_reach_the_client_exactly(api, session):
    api.script(Reply(200, b"a\tb\x1fc&d<e>\xff"))
    session.send_line(json.dumps({"jsonrpc": "2.0", "id": 9, "method": "tools/call",
                                  "params": {"name": "status"}}).encode())
    assert session.read_line() == (b'{"id":9,"jsonrpc":"2.0","result":{"content":[{"text":'
                                   b'"a\\tb\\u001fc\\u0026d\\u003ce\\u003e\\ufffd","type":"text"}],'
                                   b'"isError":false}}')
