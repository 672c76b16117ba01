"""Whole flows: the program driven over stdio against the sandbox control API,
which runs in-process on an ephemeral loopback port."""
import datetime as dt
import http.client
import json
import os
import re
import subprocess
import sys

import pytest

from mcp_session import program_path

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "sandbox"))

from sandbox import Sandbox  # noqa: E402

TOKEN = "flow-7f3a-token"


@pytest.fixture
def sandbox():
    sb = Sandbox(TOKEN).start()
    yield sb
    sb.stop()


@pytest.fixture
def mcp(sandbox, mcp_factory):
    session = mcp_factory(api_url=sandbox.url, token=TOKEN)
    reply = session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": "flow-test", "version": "0"}})
    assert "result" in reply
    return session


def ok(session, name, args):
    text, is_error = session.call(name, args)
    assert not is_error, "%s refused: %s" % (name, text)
    return text


def api_entries(session):
    return [(e["action"], e["target"]) for e in json.loads(ok(session, "activity", {})) if e["kind"] == "api"]


def test_app_setup_is_reflected_in_listings_and_audit(mcp, sandbox):
    secret = "pg-pass-Zq81"
    ok(mcp, "create_app", {"name": "shop", "stack": "store"})
    ok(mcp, "app_env_set", {"app": "shop", "key": "SESSION_KEY", "value": secret})
    ok(mcp, "services_add", {"app": "shop", "type": "postgres"})
    ok(mcp, "domains_add", {"app": "shop", "host": "shop.example.com", "kind": "app"})

    env = mcp.call("app_env_list", {"app": "shop"})[0]
    assert json.loads(env) == {"app": "shop", "names": ["SESSION_KEY"], "serviceManaged": ["DATABASE_URL"]}
    assert secret not in env
    # The value did travel: it is stored, only never shown.
    assert sandbox.state.apps["shop"]["env"]["SESSION_KEY"] == secret

    apps = {a["name"]: a for a in json.loads(ok(mcp, "list_apps", {}))}
    assert apps["shop"]["stack"] == "store"
    assert apps["shop"]["services"] == [{"type": "postgres"}]
    assert apps["shop"]["domains"] == ["shop.example.com"]

    activity = ok(mcp, "activity", {})
    assert secret not in activity
    assert api_entries(mcp)[-4:] == [("app.create", "shop"), ("env.set", "shop"),
                                     ("service.add", "shop"), ("domain.add", "shop")]


def test_sharing_a_service_keeps_its_owner_from_being_deleted(mcp):
    ok(mcp, "create_app", {"name": "web"})
    ok(mcp, "services_add", {"app": "web", "type": "redis"})
    ok(mcp, "create_app", {"name": "worker"})
    ok(mcp, "services_add", {"app": "worker", "type": "redis", "from": "web"})

    text, is_error = mcp.call("delete_app", {"app": "web"})
    assert is_error and 'app "worker" shares services of "web"' in text

    ok(mcp, "delete_app", {"app": "worker"})
    ok(mcp, "delete_app", {"app": "web"})
    names = [a["name"] for a in json.loads(ok(mcp, "list_apps", {}))]
    assert "web" not in names and "worker" not in names
    text, is_error = mcp.call("list_deploys", {"app": "web"})
    assert is_error and text == 'app "web" not found'
    assert api_entries(mcp)[-2:] == [("app.delete", "worker"), ("app.delete", "web")]


def test_wrong_token_is_an_error_with_the_reason(sandbox, mcp_factory):
    session = mcp_factory(api_url=sandbox.url, token="not-" + TOKEN)
    assert session.call("list_apps", {}) == ("invalid api token", True)


REFUSALS = [
    pytest.param("app_config", {"app": "hello", "key": "colour", "value": "blue"},
                 'bad config key "colour"', id="config-key"),
    pytest.param("app_config", {"app": "hello", "key": "port", "value": "http"},
                 'bad value "http" for port', id="config-value"),
    pytest.param("services_add", {"app": "hello", "type": "mysql"}, 'bad service type "mysql"', id="service-type"),
    pytest.param("create_app", {"name": "Shop_1"}, 'bad app name "Shop_1"', id="app-name"),
    pytest.param("job_log", {"app": "hello", "name": "nightly"}, 'job "nightly" not found in app "hello"',
                 id="unknown-job"),
    pytest.param("nodes_power", {"name": "node-1", "action": "reboot"}, 'bad power action "reboot"',
                 id="power-action"),
    pytest.param("jobs_add", {"app": "hello", "name": "sweep", "schedule": "1-5 * * * *", "cmd": "bin/sweep"},
                 'bad schedule "1-5 * * * *"', id="schedule"),
    pytest.param("app_env_unset", {"app": "hello", "key": "DATABASE_URL"}, "DATABASE_URL is service-managed",
                 id="managed-env"),
    pytest.param("domains_proxy", {"app": "hello", "host": "hello.example.com", "proxied": "yes"},
                 "proxied must be true or false", id="proxied-type"),
    # The name travels percent-encoded and must come back whole.
    pytest.param("restart_app", {"app": "my app/x"}, 'app "my app/x" not found', id="escaped-app"),
    # A "+" in the query stands for a blank.
    pytest.param("app_logs", {"app": "hello", "runtime": True, "since": "1 h"}, 'bad since "1 h"', id="since"),
    pytest.param("restart_app", {}, 'app "" not found', id="empty-app"),
]


@pytest.mark.parametrize("tool,args,reason", REFUSALS)
def test_refused_input_is_an_error_with_the_reason(mcp, sandbox, tool, args, reason):
    audited = len(sandbox.state.audit)
    text, is_error = mcp.call(tool, args)
    assert is_error
    assert text.startswith(reason)
    assert len(sandbox.state.audit) == audited


def test_runtime_log_query_reaches_the_sandbox(mcp):
    text = ok(mcp, "app_logs", {"app": "hello", "runtime": True, "tail": 3, "timestamps": True})
    lines = text.splitlines()
    assert len(lines) == 3 and all(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ", ln) for ln in lines)

    plain = ok(mcp, "app_logs", {"app": "hello", "runtime": True, "tail": 3}).splitlines()
    assert len(plain) == 3 and not any(ln[:1].isdigit() for ln in plain)

    # An offset timestamp carries "+" and ":" through the query escaping.
    cutoff = dt.datetime.now(dt.timezone(dt.timedelta(hours=2))).replace(microsecond=0) - dt.timedelta(minutes=10)
    since = ok(mcp, "app_logs", {"app": "hello", "runtime": True, "since": cutoff.isoformat(),
                                 "timestamps": True}).splitlines()
    assert 0 < len(since) < 240
    assert all(dt.datetime.fromisoformat(ln.split(" ", 1)[0]) >= cutoff for ln in since)


@pytest.mark.parametrize("method,path,headers,status,reason", [
    ("GET", "/api/apps", {}, 401, "missing Authorization header"),
    ("GET", "/api/apps", {"Authorization": "Basic " + TOKEN}, 401, "invalid api token"),
    ("GET", "/api/nope", {"Authorization": "Bearer " + TOKEN}, 404, "no route for GET /api/nope"),
])
def test_sandbox_refuses_what_the_program_never_sends(sandbox, method, path, headers, status, reason):
    conn = http.client.HTTPConnection("127.0.0.1", sandbox.port, timeout=10)
    try:
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        body = resp.read().decode()
    finally:
        conn.close()
    assert resp.status == status
    assert resp.getheader("Content-Type").startswith("text/plain")
    assert body.startswith(reason)


def test_demo_runs_to_a_clean_finish():
    demo = os.path.join(REPO, "scripts", "demo.py")
    run = subprocess.run([sys.executable, demo, program_path()], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "tools/list: 47 tools" in run.stdout
    # The generated token is 32 hex digits; it must never be printed.
    assert not re.search(r"\b[0-9a-f]{32}\b", run.stdout + run.stderr)
