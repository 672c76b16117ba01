#!/usr/bin/python3
"""A stand-in control API for trials, demos and whole-flow tests.

It answers every route the MCP server can call, keeps its state in memory for
the life of the process and executes nothing: commands, backups and node
operations return canned output. Run it with

    python3 sandbox/sandbox.py [--port N] [--host H] [--token T] [--verbose]

or start it in-process with `Sandbox(token).start()`.
"""
import argparse
import datetime as dt
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import re
import sys
import threading
import traceback
import urllib.parse
import zlib

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8080
APPS_DOMAIN = "apps.example.net"
ZONES = ("example.com", "example.net")
SERVICE_TYPES = ("postgres", "redis", "s3")
# Keys that a service injects on deploy; the user may not set or unset them.
SERVICE_ENV = {
    "postgres": ("DATABASE_URL",),
    "redis": ("REDIS_URL",),
    "s3": ("S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"),
}
DNS_TYPES = ("A", "AAAA", "CNAME", "TXT", "MX", "NS", "SRV", "CAA")
APP_NAME = re.compile(r"^[a-z0-9-]{1,40}$")
JOB_NAME = re.compile(r"^[a-z0-9-]{1,40}$")
ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
HOST_NAME = re.compile(r"^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$")
DURATION = re.compile(r"^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$")
CRON_FIELDS = (("minute", 0, 59), ("hour", 0, 23), ("day of month", 1, 31),
               ("month", 1, 12), ("day of week", 0, 6))

SERVER_TYPES = [
    # name, cores, memory GB, disk GB, net monthly EUR per location
    ("cpx11", 2, 2, 40, {"fsn1": 4.35, "nbg1": 4.35, "hel1": 4.35}),
    ("cpx21", 3, 4, 80, {"fsn1": 7.55, "nbg1": 7.55, "hel1": 7.55}),
    ("cpx22", 2, 4, 80, {"fsn1": 6.49, "nbg1": 6.49, "hel1": 6.49}),
    ("cpx31", 4, 8, 160, {"fsn1": 13.60, "nbg1": 13.60, "hel1": 13.60}),
    ("cpx32", 4, 8, 160, {"fsn1": 11.99, "nbg1": 11.99, "hel1": 11.99}),
    ("cpx41", 8, 16, 240, {"fsn1": 25.20, "nbg1": 25.20, "hel1": 25.20}),
    ("cpx42", 8, 16, 320, {"fsn1": 22.49, "nbg1": 22.49, "hel1": 22.49}),
    ("cpx51", 16, 32, 360, {"fsn1": 54.90, "nbg1": 54.90, "hel1": 54.90}),
]
DISK_EUR_PER_GB = 0.044

RUN_OUTPUTS = [
    # first matching keyword wins; the sandbox never runs anything
    ("migrate", "== 20240501120000 CreateOrders: migrating ==\n"
                "-- create_table(:orders)\n   -> 0.0123s\n"
                "== 20240501120000 CreateOrders: migrated (0.0125s) ==\n"),
    ("env", "HOSTNAME=app\nPORT=3000\nHOME=/app\n"),
    ("ls", "Dockerfile\nGemfile\napp\nbin\nconfig\npublic\n"),
    ("uptime", " 12:00:00 up 3 days,  4:12,  0 users,  load average: 0.08, 0.05, 0.01\n"),
]

BACKUP_LOG = """\
[{t}] backup run {run} started
[{t}] pg_dump: {dumps}
[{t}] restic: snapshot {snap} saved (1,204 files, 412.7 MiB added, 1.9 GiB total)
[{t}] wal-g: backup-push base_000000010000000A00000042 done
[{t}] s3 mirror: 3 buckets in sync, 17 objects copied (88.1 MiB)
[{t}] backup run {run} finished OK in 2m41s"""

VERIFY_LOG = """\
restic check: no errors were found
restore: snapshot {snap} -> /var/tmp/restore-drill (1,204 files, 1.9 GiB) OK
database restore test: {dbs}
restore drill passed"""

PITR_LOG = """\
wal-g: fetched base_000000010000000A00000042
wal-g: replaying WAL up to {target} into scratch postgres (port 55432)
recovery: consistent state reached, 18,442 records replayed
check: SELECT now() on scratch = {target}
scratch postgres stopped and removed
pitr drill passed"""

UPDATE_LOG = """\
Reading package lists...
Calculating upgrade...
The following packages will be upgraded:
  libssl3 linux-image-amd64 openssl tzdata
4 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.
*** System restart required ***"""


class ApiError(Exception):
    """A refusal: the status and the plain-text reason the client sees."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def now():
    return dt.datetime.now(dt.timezone.utc).replace(microsecond=0)


def stamp(t):
    return t.isoformat().replace("+00:00", "Z")


def q(text):
    """Quotes a value for a reason text, the way the real API writes names."""
    return json.dumps(text, ensure_ascii=False)


def spread(seed, low, high):
    """A stable pseudo-random number per name, so repeated reads agree."""
    return low + zlib.crc32(seed.encode()) % (high - low + 1)


def fake_sha(*parts):
    return hashlib.sha1("/".join(parts).encode()).hexdigest()


def int_in(text, low, high):
    if not (text.isascii() and text.isdigit()) or not low <= int(text) <= high:
        return None
    return int(text)


def parse_duration(text):
    m = DURATION.match(text)
    if not text or not m:
        return None
    h, mi, s = (int(g or 0) for g in m.groups())
    return dt.timedelta(hours=h, minutes=mi, seconds=s)


def check_schedule(schedule):
    reason = 'bad schedule %s: want "@every 30m" or 5 cron fields (*/n, numbers, *)' % q(schedule)
    if schedule.startswith("@every "):
        every = parse_duration(schedule[len("@every "):])
        if every is None or every < dt.timedelta(minutes=1):
            raise ApiError(400, reason + "; @every needs at least 1m")
        return
    fields = schedule.split()
    if len(fields) != 5:
        raise ApiError(400, reason)
    for field, (what, low, high) in zip(fields, CRON_FIELDS):
        if field == "*":
            continue
        step = field[2:] if field.startswith("*/") else None
        number = step if step is not None else field
        if not number.isdigit():
            raise ApiError(400, "%s; %s field %s is not supported" % (reason, what, q(field)))
        n = int(number)
        if (step is not None and not 1 <= n <= high) or (step is None and not low <= n <= high):
            raise ApiError(400, "%s; %s field %s is out of range" % (reason, what, q(field)))


def zone_of(name):
    for zone in ZONES:
        if name == zone or name.endswith("." + zone):
            return zone
    return None


class Ctx:
    """One request as the handlers see it."""

    def __init__(self, params, query, body):
        self.params = params
        self.query = query
        self.body = body
        self.status = 200
        # What the audit entry names; handlers whose target is in the body set it.
        self.target = next(iter(params.values()), None)

    def field(self, name, required=True):
        """A text member of the JSON body."""
        if not isinstance(self.body, dict):
            raise ApiError(400, "request body must be a JSON object")
        value = self.body.get(name)
        if value is None and not required:
            return None
        if not isinstance(value, str):
            raise ApiError(400, "%s must be a string" % q(name))
        if required and value == "":
            raise ApiError(400, "%s is required" % q(name))
        return value


class State:
    """Everything the sandbox knows. Handlers run under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.apps = {}
        self.nodes = {}
        self.dns = []
        self.next_dns_id = 1
        self.databases = {}   # name -> {"owner", "kind": live|restored|old, "created"}
        self.dumps = {}       # database name -> time of its last nightly dump
        self.backups = []
        self.probes = {}      # app -> [{"at", "status", "latencyMs"}]
        self.certs = {}       # app name or "default" -> cert record
        self.audit = []
        self.started = now()
        self._seed()

    # ---- seed -------------------------------------------------------------

    def _seed(self):
        t = self.started
        for name, ip, stype, disk_used, apps in (
                ("control", "203.0.113.10", "cpx31", 61, 0),
                ("node-1", "203.0.113.11", "cpx21", 23, 0),
                ("node-2", "203.0.113.12", "cpx21", 41, 0)):
            self.nodes[name] = {"name": name, "role": "control" if name == "control" else "deploy",
                                "ip": ip, "type": stype, "power": "on", "diskUsedGB": disk_used,
                                "diskGB": self.server_type(stype)[3], "diskGrown": False,
                                "rebootRequired": name == "node-2"}
        app = self._new_app("hello", "demo", t - dt.timedelta(days=12))
        app["env"]["GREETING"] = "hi there"
        for days, n in ((9, 1), (4, 2), (1, 3)):
            app["deploys"].append({"sha": fake_sha("hello", str(n)),
                                   "time": stamp(t - dt.timedelta(days=days)), "live": False})
        app["deploys"][-1]["live"] = True
        self._add_service(app, "postgres", None)
        self.dumps["hello"] = t - dt.timedelta(hours=7)
        app["domains"]["hello.example.com"] = {"kind": "app", "proxy": True}
        self._dns_upsert("hello.example.com", "A", self.nodes["control"]["ip"], 1, True)
        app["jobs"]["cleanup"] = {
            "schedule": "@every 1h", "cmd": "bin/cleanup --older-than 7d",
            "lastRun": {"startedAt": stamp(t - dt.timedelta(minutes=23)),
                        "finishedAt": stamp(t - dt.timedelta(minutes=23, seconds=-2)),
                        "exitCode": 0, "output": "removed 14 expired sessions\n"}}
        self._dns_upsert("old.example.net", "AAAA", "2001:db8::dead", 1, False)
        for i in range(48):
            at = t - dt.timedelta(hours=12 * (48 - i))
            status = 502 if i == 30 else 200
            self.probes.setdefault("hello", []).append(
                {"at": stamp(at), "status": status, "latencyMs": 40 + (i * 7) % 30})
        self.backups.append(self._backup_run(t - dt.timedelta(hours=7)))
        self.audit.append({"time": app["deploys"][-1]["time"], "kind": "deploy",
                           "action": "deploy", "target": "hello",
                           "sha": app["deploys"][-1]["sha"][:12]})

    @staticmethod
    def server_type(name):
        for entry in SERVER_TYPES:
            if entry[0] == name:
                return entry
        return None

    def _new_app(self, name, stack, created):
        app = {"name": name, "stack": stack, "created": stamp(created),
               "config": {"port": 3000, "healthPath": "/", "memoryMB": 512,
                          "pidsLimit": 256, "node": "control"},
               "env": {}, "services": {}, "domains": {}, "deploys": [],
               "jobs": {}, "restarted": None}
        self.apps[name] = app
        return app

    # ---- lookups ----------------------------------------------------------

    def app(self, name):
        app = self.apps.get(name)
        if app is None:
            raise ApiError(404, "app %s not found" % q(name))
        return app

    def node(self, name):
        node = self.nodes.get(name)
        if node is None:
            raise ApiError(404, "node %s not found" % q(name))
        return node

    @staticmethod
    def live_deploy(app):
        return next((d for d in app["deploys"] if d["live"]), None)

    def running(self, app):
        deploy = self.live_deploy(app)
        if deploy is None:
            raise ApiError(409, "app %s has no running container (push to deploy first)" % q(app["name"]))
        if self.nodes[app["config"]["node"]]["power"] != "on":
            raise ApiError(409, "node %s of app %s is powered off" % (q(app["config"]["node"]), q(app["name"])))
        return deploy

    def managed_env(self, app):
        return sorted(k for svc in app["services"] for k in SERVICE_ENV[svc])

    def sharers(self, app_name, svc=None):
        return sorted(a["name"] for a in self.apps.values()
                      for t, s in a["services"].items()
                      if s["from"] == app_name and (svc is None or t == svc))

    # ---- shared mutations ---------------------------------------------------

    def _add_service(self, app, svc, source):
        record = {"from": source, "added": stamp(now())}
        if svc == "postgres" and source is None:
            self.databases[app["name"]] = {"owner": app["name"], "kind": "live", "created": stamp(now())}
        app["services"][svc] = record

    def _drop_service(self, app, svc):
        del app["services"][svc]
        if svc == "postgres" and self.databases.get(app["name"], {}).get("kind") == "live":
            del self.databases[app["name"]]
            self.dumps.pop(app["name"], None)

    def _dns_upsert(self, name, rtype, content, ttl, proxied):
        for rec in self.dns:
            if rec["name"] == name and rec["type"] == rtype:
                rec.update(content=content, ttl=ttl, proxied=proxied)
                return "updated", rec
        rec = {"id": "rec-%04d" % self.next_dns_id, "zone": zone_of(name), "name": name,
               "type": rtype, "content": content, "ttl": ttl, "proxied": proxied}
        self.next_dns_id += 1
        self.dns.append(rec)
        return "created", rec

    def _dns_delete(self, name, rtype):
        gone = [r for r in self.dns if r["name"] == name and r["type"] == rtype]
        self.dns = [r for r in self.dns if r not in gone]
        return len(gone)

    def _backup_run(self, at):
        run = "run-%s" % at.strftime("%Y%m%d-%H%M%S")
        dbs = sorted(n for n, d in self.databases.items() if d["kind"] == "live")
        for db in dbs:
            self.dumps[db] = at
        dumps = ", ".join("%s OK" % db for db in dbs) or "no databases"
        text = BACKUP_LOG.format(t=stamp(at), run=run, dumps=dumps, snap=fake_sha(run)[:8])
        return {"run": run, "started": stamp(at), "status": "ok", "snapshot": fake_sha(run)[:8], "log": text}

    def url_of(self, name):
        return "https://%s.%s" % (name, APPS_DOMAIN)

    # ---- apps -------------------------------------------------------------

    def list_apps(self, ctx):
        out = []
        for app in self.apps.values():
            deploy = self.live_deploy(app)
            node_on = self.nodes[app["config"]["node"]]["power"] == "on"
            out.append({
                "name": app["name"], "stack": app["stack"],
                "status": "running" if deploy and node_on else ("stopped" if deploy else "no deploys"),
                "url": self.url_of(app["name"]), "node": app["config"]["node"],
                "sha": deploy["sha"][:12] if deploy else None,
                "services": [{"type": t, "from": s["from"]} if s["from"] else {"type": t}
                             for t, s in sorted(app["services"].items())],
                "domains": sorted(app["domains"]),
            })
        return out

    def create_app(self, ctx):
        name = ctx.field("name")
        stack = ctx.field("stack", required=False) or ""
        ctx.target = name
        if not APP_NAME.match(name) or name.startswith("-") or name.endswith("-"):
            raise ApiError(400, "bad app name %s: use [a-z0-9-], at most 40 characters, no leading or trailing hyphen" % q(name))
        if name == "default":
            raise ApiError(400, "app name \"default\" is reserved for the kelvane-wide certificate")
        if name in self.apps:
            raise ApiError(409, "app %s already exists" % q(name))
        if stack and not APP_NAME.match(stack):
            raise ApiError(400, "bad stack name %s: use [a-z0-9-]" % q(stack))
        self._new_app(name, stack, now())
        ctx.status = 201
        return {"name": name, "stack": stack, "url": self.url_of(name),
                "git": "ssh://git@control.%s:2222/%s.git" % (APPS_DOMAIN, name),
                "note": "push to the git remote to deploy"}

    def delete_app(self, ctx):
        app = self.app(ctx.params["app"])
        name = app["name"]
        users = self.sharers(name)
        if users:
            raise ApiError(409, "app %s shares services of %s; remove them there first"
                           % (", ".join(q(u) for u in users), q(name)))
        removed = {"services": sorted(app["services"]), "domains": sorted(app["domains"]),
                   "jobs": sorted(app["jobs"])}
        for svc in list(app["services"]):
            self._drop_service(app, svc)
        for host in app["domains"]:
            self._dns_delete(host, "A")
        self.certs.pop(name, None)
        self.probes.pop(name, None)
        del self.apps[name]
        return {"deleted": name, "removed": removed}

    CONFIG_RULES = {
        # key -> (converter returning None when the value is bad, what is wanted)
        "port": (lambda v: int_in(v, 1, 65535), "a port 1-65535"),
        "healthPath": (lambda v: v if v.startswith("/") and " " not in v else None, "a path starting with /"),
        "memoryMB": (lambda v: int_in(v, 64, 65536), "MB between 64 and 65536"),
        "pidsLimit": (lambda v: int_in(v, 16, 65536), "a number between 16 and 65536"),
        "stack": (lambda v: v if v == "" or APP_NAME.match(v) else None, "[a-z0-9-] or empty to clear"),
    }

    def app_config(self, ctx):
        app = self.app(ctx.params["app"])
        key = ctx.field("key", required=False) or ""
        value = ctx.field("value", required=False) or ""
        if key == "node":
            self.node(value)
            app["config"]["node"] = value
        elif key in self.CONFIG_RULES:
            convert, want = self.CONFIG_RULES[key]
            parsed = convert(value)
            if parsed is None:
                raise ApiError(400, "bad value %s for %s: want %s" % (q(value), key, want))
            if key == "stack":
                app["stack"] = parsed
            else:
                app["config"][key] = parsed
        else:
            raise ApiError(400, "bad config key %s: want port|healthPath|memoryMB|pidsLimit|node|stack" % q(key))
        return {"app": app["name"], "key": key, "value": value,
                "config": dict(app["config"], stack=app["stack"]),
                "note": "takes effect on next deploy"}

    def build_log(self, ctx):
        app = self.app(ctx.params["app"])
        deploy = app["deploys"][-1] if app["deploys"] else None
        if deploy is None:
            return "no builds yet for %s: push to deploy" % q(app["name"])
        sha = deploy["sha"][:12]
        return "\n".join([
            "%s build %s for %s" % (deploy["time"], sha, app["name"]),
            "#1 [internal] load build definition from Dockerfile",
            "#2 [internal] load metadata for docker.io/library/ruby:3.3-slim",
            "#5 [3/5] RUN bundle install --jobs 4",
            "#5 DONE 41.2s",
            "#7 exporting to image",
            "#7 naming to kelvane/%s:%s done" % (app["name"], sha),
            "health check %s on port %s: 200 OK" % (app["config"]["healthPath"], app["config"]["port"]),
            "deploy %s live" % sha,
        ])

    RUNTIME_LINES = ["GET / 200 4ms", "GET /healthz 200 1ms", "POST /orders 201 38ms",
                     "GET /assets/app.css 304 1ms", "WARN slow query (812ms): SELECT * FROM orders",
                     "GET /account 302 3ms", "ERROR PG::ConnectionBad: connection reset by peer",
                     "GET /orders/42 200 11ms"]

    def runtime_logs(self, ctx):
        app = self.app(ctx.params["app"])
        self.running(app)
        tail = ctx.query.get("tail")
        if tail is not None and int_in(tail, 1, 10**9) is None:
            raise ApiError(400, "bad tail %s: want a positive number" % q(tail))
        since = ctx.query.get("since")
        t = now()
        cutoff = None
        if since is not None:
            span = parse_duration(since)
            if span is not None:
                cutoff = t - span
            else:
                try:
                    cutoff = dt.datetime.fromisoformat(since)
                except ValueError:
                    cutoff = None
                if cutoff is None or cutoff.tzinfo is None:
                    raise ApiError(400, "bad since %s: want 10m, 1h or RFC3339" % q(since))
        stamps = ctx.query.get("timestamps")
        if stamps not in (None, "true", "false"):
            raise ApiError(400, "bad timestamps %s: want true" % q(stamps))
        # One line every 30 seconds over the last two hours.
        lines = []
        for i in range(240, 0, -1):
            at = t - dt.timedelta(seconds=30 * i)
            if cutoff is not None and at < cutoff:
                continue
            text = self.RUNTIME_LINES[(i * 7) % len(self.RUNTIME_LINES)]
            lines.append(("%s %s" % (stamp(at), text)) if stamps == "true" else text)
        if tail is not None:
            lines = lines[-int(tail):]
        return "\n".join(lines) + "\n" if lines else ""

    # ---- env --------------------------------------------------------------

    def env_set(self, ctx):
        app = self.app(ctx.params["app"])
        vars_ = ctx.body.get("vars") if isinstance(ctx.body, dict) else None
        if not isinstance(vars_, dict) or not vars_:
            raise ApiError(400, "body needs \"vars\": an object of NAME: value")
        managed = self.managed_env(app)
        for key, value in vars_.items():
            if not ENV_NAME.match(key):
                raise ApiError(400, "bad env var name %s: use [A-Za-z_][A-Za-z0-9_]*" % q(key))
            if not isinstance(value, str):
                raise ApiError(400, "value of %s must be a string" % key)
            if key in managed:
                raise ApiError(400, "%s is managed by a service of %s" % (key, q(app["name"])))
        app["env"].update(vars_)
        return {"app": app["name"], "set": sorted(vars_), "note": "applies on next deploy"}

    def env_unset(self, ctx):
        app = self.app(ctx.params["app"])
        key = ctx.params["key"]
        if key in self.managed_env(app):
            raise ApiError(400, "%s is service-managed; remove the service instead" % key)
        if key not in app["env"]:
            raise ApiError(404, "env var %s not set on app %s" % (q(key), q(app["name"])))
        del app["env"][key]
        return {"app": app["name"], "unset": key, "note": "applies on next deploy"}

    def env_list(self, ctx):
        app = self.app(ctx.params["app"])
        return {"app": app["name"], "names": sorted(app["env"]), "serviceManaged": self.managed_env(app)}

    # ---- services ---------------------------------------------------------

    def _service_type(self, ctx):
        svc = ctx.params["type"]
        if svc not in SERVICE_TYPES:
            raise ApiError(400, "bad service type %s: want postgres|redis|s3" % q(svc))
        return svc

    def services_add(self, ctx):
        app = self.app(ctx.params["app"])
        svc = self._service_type(ctx)
        source = ctx.field("from", required=False) if ctx.body is not None else None
        if svc in app["services"]:
            raise ApiError(409, "app %s already has %s" % (q(app["name"]), svc))
        if source:
            if source == app["name"]:
                raise ApiError(400, "an app cannot share its own %s" % svc)
            src = self.app(source)
            if svc not in src["services"]:
                raise ApiError(404, "app %s has no %s to share" % (q(source), svc))
            if src["services"][svc]["from"]:
                source = src["services"][svc]["from"]  # share with the owner, not a sharer
        self._add_service(app, svc, source or None)
        ctx.status = 201
        return {"app": app["name"], "service": svc, "sharedFrom": source or None,
                "env": list(SERVICE_ENV[svc]), "note": "credentials inject as env on next deploy"}

    def services_remove(self, ctx):
        app = self.app(ctx.params["app"])
        svc = self._service_type(ctx)
        if svc not in app["services"]:
            raise ApiError(404, "app %s has no %s" % (q(app["name"]), svc))
        users = self.sharers(app["name"], svc)
        if users:
            raise ApiError(409, "%s of %s is shared with %s; remove it there first"
                           % (svc, q(app["name"]), ", ".join(q(u) for u in users)))
        shared = app["services"][svc]["from"]
        self._drop_service(app, svc)
        return {"app": app["name"], "removed": svc,
                "dataDeleted": shared is None,
                "note": "detached from %s's %s" % (shared, svc) if shared else "data deleted"}

    # ---- domains ----------------------------------------------------------

    def _host_owner(self, host):
        return next((a for a in self.apps.values() if host in a["domains"]), None)

    def domains_add(self, ctx):
        app = self.app(ctx.params["app"])
        host = ctx.field("host").lower()
        kind = ctx.field("kind", required=False) or "app"
        proxy = ctx.body.get("proxy")
        if not HOST_NAME.match(host):
            raise ApiError(400, "bad host %s" % q(host))
        if host.endswith("." + APPS_DOMAIN):
            raise ApiError(400, "%s is under the wildcard domain and needs no mapping" % q(host))
        if kind not in ("app", "download"):
            raise ApiError(400, "bad kind %s: want app|download" % q(kind))
        if proxy is not None and not isinstance(proxy, bool):
            raise ApiError(400, "proxy must be true or false")
        if kind == "download" and "s3" not in app["services"]:
            raise ApiError(400, "download hosts serve the app's S3 bucket: add s3 to %s first" % q(app["name"]))
        owner = self._host_owner(host)
        if owner is not None:
            raise ApiError(409, "host %s is already mapped to app %s" % (q(host), q(owner["name"])))
        proxied = proxy if proxy is not None else kind == "app"
        app["domains"][host] = {"kind": kind, "proxy": proxied}
        dns = "no zone covers %s: point its DNS at %s yourself" % (host, self.nodes["control"]["ip"])
        if zone_of(host):
            self._dns_upsert(host, "A", self.nodes["control"]["ip"], 1, proxied)
            dns = "A record in zone %s" % zone_of(host)
        ctx.status = 201
        return {"app": app["name"], "host": host, "kind": kind, "proxied": proxied,
                "dns": dns, "tls": "custom" if app["name"] in self.certs else "acme"}

    def _app_host(self, ctx):
        app = self.app(ctx.params["app"])
        host = ctx.params["host"].lower()
        if host not in app["domains"]:
            raise ApiError(404, "host %s is not mapped to app %s" % (q(host), q(app["name"])))
        return app, host

    def domains_proxy(self, ctx):
        app, host = self._app_host(ctx)
        proxied = ctx.body.get("proxied") if isinstance(ctx.body, dict) else None
        if not isinstance(proxied, bool):
            raise ApiError(400, "proxied must be true or false")
        app["domains"][host]["proxy"] = proxied
        for rec in self.dns:
            if rec["name"] == host and rec["type"] == "A":
                rec["proxied"] = proxied
        note = "routed through the CDN" if proxied else "DNS only: clients reach the node directly"
        return {"app": app["name"], "host": host, "proxied": proxied, "note": note}

    def domains_remove(self, ctx):
        app, host = self._app_host(ctx)
        del app["domains"][host]
        self._dns_delete(host, "A")
        return {"app": app["name"], "removed": host}

    def _served_hosts(self):
        hosts = [{"host": "*." + APPS_DOMAIN, "app": None, "kind": "wildcard", "tls": "wildcard", "proxied": True}]
        for app in self.apps.values():
            tls = "custom" if app["name"] in self.certs else ("default" if "default" in self.certs else "acme")
            for host, d in sorted(app["domains"].items()):
                hosts.append({"host": host, "app": app["name"], "kind": d["kind"], "tls": tls, "proxied": d["proxy"]})
        return hosts

    def domains_list(self, ctx):
        return self._served_hosts()

    def domains_probe(self, ctx):
        out = []
        for h in self._served_hosts():
            host = h["host"].replace("*", "probe")
            app = self.apps.get(h["app"]) if h["app"] else None
            down = app is not None and self.live_deploy(app) is None
            out.append({"host": h["host"], "url": "https://%s/" % host, "app": h["app"],
                        "status": 502 if down else 200, "ok": not down,
                        "latencyMs": spread(host, 30, 180),
                        **({"error": "no live deploy behind host"} if down else {})})
        return out

    # ---- deploys and runtime --------------------------------------------------

    def list_deploys(self, ctx):
        app = self.app(ctx.params["app"])
        return [{"sha": d["sha"], "time": d["time"], "live": d["live"]} for d in reversed(app["deploys"])]

    def rollback(self, ctx):
        app = self.app(ctx.params["app"])
        prefix = ctx.field("sha").lower()
        if len(prefix) < 4:
            raise ApiError(400, "sha prefix %s too short: give at least 4 characters" % q(prefix))
        hits = [d for d in app["deploys"] if d["sha"].startswith(prefix)]
        if not hits:
            raise ApiError(404, "no deploy %s in the history of %s" % (q(prefix), q(app["name"])))
        if len(hits) > 1:
            raise ApiError(400, "sha prefix %s is ambiguous" % q(prefix))
        target = hits[0]
        current = self.live_deploy(app)
        if target is current:
            raise ApiError(409, "%s is already live" % target["sha"][:12])
        for d in app["deploys"]:
            d["live"] = d is target
        return {"app": app["name"], "live": target["sha"], "previous": current["sha"] if current else None}

    def restart_app(self, ctx):
        app = self.app(ctx.params["app"])
        deploy = self.running(app)
        app["restarted"] = stamp(now())
        return {"app": app["name"], "restarted": app["restarted"], "sha": deploy["sha"][:12]}

    def run_command(self, ctx):
        app = self.app(ctx.params["app"])
        cmd = ctx.field("cmd")
        self.running(app)
        if cmd.startswith("echo "):
            output = cmd[5:].strip("'\"") + "\n"
        else:
            output = next((out for word, out in RUN_OUTPUTS if word in cmd), "")
        return {"app": app["name"], "cmd": cmd, "exitCode": 0, "output": output, "durationMs": spread(cmd, 80, 2400)}

    # ---- jobs -------------------------------------------------------------

    def _job(self, ctx):
        app = self.app(ctx.params["app"])
        name = ctx.params["name"]
        if name not in app["jobs"]:
            raise ApiError(404, "job %s not found in app %s" % (q(name), q(app["name"])))
        return app, name

    def list_jobs(self, ctx):
        app = self.app(ctx.params["app"])
        return [{"name": n, "schedule": j["schedule"], "cmd": j["cmd"],
                 "lastRun": j["lastRun"]["startedAt"] if j["lastRun"] else None}
                for n, j in sorted(app["jobs"].items())]

    def jobs_add(self, ctx):
        app = self.app(ctx.params["app"])
        name = ctx.field("name")
        schedule = ctx.field("schedule")
        cmd = ctx.field("cmd")
        if not JOB_NAME.match(name):
            raise ApiError(400, "bad job name %s: use [a-z0-9-]" % q(name))
        if name in app["jobs"]:
            raise ApiError(409, "job %s already exists in app %s" % (q(name), q(app["name"])))
        check_schedule(schedule)
        app["jobs"][name] = {"schedule": schedule, "cmd": cmd, "lastRun": None}
        ctx.status = 201
        return {"app": app["name"], "job": name, "schedule": schedule, "cmd": cmd}

    def jobs_remove(self, ctx):
        app, name = self._job(ctx)
        del app["jobs"][name]
        return {"app": app["name"], "removed": name}

    def job_log(self, ctx):
        app, name = self._job(ctx)
        run = app["jobs"][name]["lastRun"]
        if run is None:
            return "job %s has not run yet" % q(name)
        return dict(run, app=app["name"], job=name)

    # ---- probes -----------------------------------------------------------

    def probe_apps(self, ctx):
        out = []
        t = stamp(now())
        for app in self.apps.values():
            if self.live_deploy(app) is None or self.nodes[app["config"]["node"]]["power"] != "on":
                continue
            result = {"at": t, "status": 200, "latencyMs": spread(app["name"] + t, 25, 160)}
            self.probes.setdefault(app["name"], []).append(result)
            out.append({"app": app["name"], "url": self.url_of(app["name"]) + app["config"]["healthPath"],
                        "status": 200, "ok": True, "latencyMs": result["latencyMs"]})
        return out

    def uptime_summary(self, ctx):
        out = []
        horizon = now() - dt.timedelta(days=30)
        for name, samples in sorted(self.probes.items()):
            recent = [s for s in samples if dt.datetime.fromisoformat(s["at"]) >= horizon]
            if not recent:
                continue
            up = sum(1 for s in recent if s["status"] < 400)
            out.append({"app": name, "uptimePercent": round(100.0 * up / len(recent), 2),
                        "avgLatencyMs": round(sum(s["latencyMs"] for s in recent) / len(recent), 1),
                        "last": recent[-1], "samples": len(recent), "since": recent[0]["at"]})
        return out

    # ---- backups ----------------------------------------------------------

    def backup_now(self, ctx):
        run = self._backup_run(now())
        self.backups.append(run)
        ctx.status = 202
        return {"started": True, "run": run["run"], "note": "running in the background; see backup_log"}

    def backup_log(self, ctx):
        return self.backups[-1]["log"]

    def backup_verify(self, ctx):
        dbs = sorted(self.dumps)
        results = ", ".join("%s restored (%d tables)" % (db, spread(db, 4, 40)) for db in dbs) or "no dumps"
        return VERIFY_LOG.format(snap=self.backups[-1]["snapshot"], dbs=results)

    def backup_verify_pitr(self, ctx):
        return PITR_LOG.format(target=stamp(now() - dt.timedelta(minutes=10)))

    def backup_coverage(self, ctx):
        t = now()
        rows, gaps = [], []
        for db, info in sorted(self.databases.items()):
            if info["kind"] != "live":
                continue
            dumped = self.dumps.get(db)
            fresh = dumped is not None and t - dumped < dt.timedelta(hours=26)
            rows.append({"database": db, "app": info["owner"], "lastDump": stamp(dumped) if dumped else None,
                         "fresh": fresh})
            if not fresh:
                gaps.append(db)
        return {"databases": rows, "gaps": gaps, "ok": not gaps}

    def _db_app(self, ctx):
        name = ctx.field("app")
        ctx.target = name
        return name

    def backup_restore(self, ctx):
        name = self._db_app(ctx)
        if name not in self.dumps:
            raise ApiError(404, "no dump for %s" % q(name))
        scratch = name + "-restored"
        if scratch in self.databases:
            raise ApiError(409, "scratch database %s already exists; drop or swap it first" % q(scratch))
        self.databases[scratch] = {"owner": name, "kind": "restored", "created": stamp(now())}
        return {"database": scratch, "owner": name, "fromDump": stamp(self.dumps[name]),
                "note": "live data untouched; review, then backup_swap"}

    def backup_swap(self, ctx):
        name = self._db_app(ctx)
        scratch = name + "-restored"
        if scratch not in self.databases:
            raise ApiError(404, "no scratch database %s to swap in" % q(scratch))
        old = None
        if name in self.databases:
            old = "%s-old-%s" % (name, now().strftime("%Y%m%d%H%M%S"))
            self.databases[old] = dict(self.databases.pop(name), kind="old")
        self.databases[name] = dict(self.databases.pop(scratch), kind="live")
        return {"app": name, "live": name, "previous": old, "note": "restart the app to reconnect"}

    def backup_drop_db(self, ctx):
        name = ctx.field("name")
        ctx.target = name
        if not (name.endswith("-restored") or re.search(r"-old-\d{14}$", name)):
            raise ApiError(400, "refusing to drop %s: only <app>-restored or <app>-old-* databases" % q(name))
        if name not in self.databases:
            raise ApiError(404, "database %s not found" % q(name))
        del self.databases[name]
        return {"dropped": name}

    # ---- DNS --------------------------------------------------------------

    def _dns_name(self, name):
        name = (name or "").lower().rstrip(".")
        if not name:
            raise ApiError(400, "\"name\" is required")
        if not HOST_NAME.match(name[2:] if name.startswith("*.") else name):
            raise ApiError(400, "bad DNS name %s" % q(name))
        if zone_of(name) is None:
            raise ApiError(404, "no zone covers %s (zones: %s)" % (q(name), ", ".join(ZONES)))
        return name

    def dns_set(self, ctx):
        name = self._dns_name(ctx.field("name"))
        ctx.target = name
        rtype = ctx.field("type").upper()
        content = ctx.field("content")
        ttl = ctx.body.get("ttl", 0)
        if rtype not in DNS_TYPES:
            raise ApiError(400, "bad record type %s: want %s" % (q(rtype), "|".join(DNS_TYPES)))
        if not isinstance(ttl, int) or isinstance(ttl, bool) or not (ttl in (0, 1) or 60 <= ttl <= 86400):
            raise ApiError(400, "bad ttl %s: 0 for automatic or 60-86400" % json.dumps(ttl))
        if rtype in ("A", "AAAA"):
            try:
                ip = ipaddress.ip_address(content)
            except ValueError:
                ip = None
            if ip is None or ip.version != (4 if rtype == "A" else 6):
                raise ApiError(400, "bad %s content %s" % (rtype, q(content)))
        action, rec = self._dns_upsert(name, rtype, content, ttl or 1, False)
        ctx.status = 201 if action == "created" else 200
        return {"action": action, "record": rec}

    def dns_remove(self, ctx):
        name = self._dns_name(ctx.query.get("name"))
        ctx.target = name
        rtype = (ctx.query.get("type") or "AAAA").upper()
        if rtype not in DNS_TYPES:
            raise ApiError(400, "bad record type %s" % q(rtype))
        return {"zone": zone_of(name), "name": name, "type": rtype, "deleted": self._dns_delete(name, rtype)}

    # ---- certificates -----------------------------------------------------

    def certs_add(self, ctx):
        name = ctx.params["app"]
        if name != "default":
            self.app(name)
        cert = ctx.field("certPem")
        key = ctx.field("keyPem")
        if "-----BEGIN CERTIFICATE-----" not in cert or "-----END CERTIFICATE-----" not in cert:
            raise ApiError(400, "certPem holds no PEM certificate block")
        if not re.search(r"-----BEGIN ([A-Z]+ )?PRIVATE KEY-----", key):
            raise ApiError(400, "keyPem holds no PEM private key block")
        hosts = ["*." + APPS_DOMAIN] if name == "default" else sorted(self.apps[name]["domains"]) or [name + "." + APPS_DOMAIN]
        self.certs[name] = {"name": name, "hosts": hosts, "installed": stamp(now()),
                            "expires": stamp(now() + dt.timedelta(days=365)),
                            "fingerprint": hashlib.sha256(cert.encode()).hexdigest()[:32]}
        ctx.status = 201
        return dict(self.certs[name], note="redeploy to drop the ACME resolver")

    def certs_list(self, ctx):
        modes = {a: ("custom" if a in self.certs else "default" if "default" in self.certs else "acme")
                 for a in sorted(self.apps)}
        return {"certs": [self.certs[n] for n in sorted(self.certs)], "modes": modes}

    def certs_remove(self, ctx):
        name = ctx.params["app"]
        if name not in self.certs:
            raise ApiError(404, "no custom certificate for %s" % q(name))
        del self.certs[name]
        return {"removed": name, "note": "Let's Encrypt takes over on next deploy"}

    # ---- nodes ------------------------------------------------------------

    def nodes_status(self, ctx):
        out = []
        for node in self.nodes.values():
            on = node["power"] == "on"
            out.append({"name": node["name"], "role": node["role"], "ip": node["ip"], "type": node["type"],
                        "power": node["power"], "reachable": on, "docker": "healthy" if on else "unknown",
                        "apps": sorted(a["name"] for a in self.apps.values() if a["config"]["node"] == node["name"]),
                        "disk": {"usedGB": node["diskUsedGB"], "totalGB": node["diskGB"],
                                 "usedPercent": round(100.0 * node["diskUsedGB"] / node["diskGB"], 1)},
                        "rebootRequired": node["rebootRequired"]})
        return out

    def nodes_types(self, ctx):
        return {"types": [{"name": n, "cores": c, "memoryGB": m, "diskGB": d, "monthlyEUR": p}
                          for n, c, m, d, p in SERVER_TYPES],
                "diskGrowthEURPerGBMonth": DISK_EUR_PER_GB, "note": "net prices, excl. VAT"}

    def nodes_scale(self, ctx):
        node = self.node(ctx.params["name"])
        target = ctx.field("type").lower()
        disk = ctx.body.get("disk", False)
        if not isinstance(disk, bool):
            raise ApiError(400, "disk must be true or false")
        stype = self.server_type(target)
        if stype is None:
            raise ApiError(400, "unknown server type %s (see nodes_types)" % q(target))
        if target == node["type"]:
            raise ApiError(400, "node %s is already %s" % (q(node["name"]), target))
        if node["diskGrown"] and stype[3] < node["diskGB"]:
            raise ApiError(409, "disk of %s was grown to %d GB; %s has %d GB"
                           % (q(node["name"]), node["diskGB"], target, stype[3]))
        previous = node["type"]
        node["type"] = target
        if disk:
            node["diskGB"] = max(node["diskGB"], stype[3])
            node["diskGrown"] = True
        return {"node": node["name"], "from": previous, "to": target, "diskGB": node["diskGB"],
                "diskGrown": disk, "note": "node reboots; apps on it are down for a few minutes"}

    def nodes_power(self, ctx):
        node = self.node(ctx.params["name"])
        action = ctx.field("action", required=False) or ""
        if action not in ("on", "off"):
            raise ApiError(400, "bad power action %s: want on|off" % q(action))
        before = node["power"]
        node["power"] = action
        result = {"node": node["name"], "power": action, "changed": before != action}
        if node["role"] == "control" and action == "off":
            result["warning"] = "the control node is off: power it back on from the provider console"
        return result

    def _node_on(self, ctx):
        node = self.node(ctx.params["name"])
        if node["power"] != "on":
            raise ApiError(409, "node %s is powered off" % q(node["name"]))
        return node

    def nodes_update(self, ctx):
        node = self._node_on(ctx)
        node["rebootRequired"] = True
        ctx.status = 202
        return {"node": node["name"], "started": True, "rebootRequired": True, "log": UPDATE_LOG}

    def nodes_reboot(self, ctx):
        node = self._node_on(ctx)
        node["rebootRequired"] = False
        return {"node": node["name"], "rebooting": True, "rebootRequired": False,
                "apps": sorted(a["name"] for a in self.apps.values() if a["config"]["node"] == node["name"])}

    def nodes_prune(self, ctx):
        node = self._node_on(ctx)
        reclaimed = min(node["diskUsedGB"] - 5, spread(node["name"] + str(node["diskUsedGB"]), 1, 6))
        reclaimed = max(reclaimed, 0)
        node["diskUsedGB"] -= reclaimed
        return {"node": node["name"], "reclaimedGB": reclaimed, "imagesRemoved": reclaimed * 3,
                "containersRemoved": 2 if reclaimed else 0, "buildCacheGB": round(reclaimed * 0.4, 1),
                "diskUsedGB": node["diskUsedGB"]}

    # ---- status and audit ---------------------------------------------------

    def status(self, ctx):
        containers = [{"name": n, "cpuPercent": spread(n, 0, 40) / 10, "memoryMB": spread(n, 40, 400)}
                      for n in ("proxy", "control-api", "postgres", "minio", "redis")]
        for app in self.apps.values():
            if self.live_deploy(app) and app["config"]["node"] == "control":
                containers.append({"name": "app-" + app["name"], "cpuPercent": spread(app["name"], 0, 90) / 10,
                                   "memoryMB": spread(app["name"], 60, app["config"]["memoryMB"])})
        return {"containers": containers,
                "services": [{"name": "postgres", "node": "control", "databases": sorted(self.databases)},
                             {"name": "s3", "node": "control",
                              "buckets": sorted(a["name"] for a in self.apps.values() if "s3" in a["services"])}]}

    def audit_log(self, ctx):
        return self.audit


# The route table: method, path pattern, handler, audit action (None: reads).
ROUTES = [
    ("GET", "/api/apps", State.list_apps, None),
    ("POST", "/api/apps", State.create_app, "app.create"),
    ("DELETE", "/api/apps/{app}", State.delete_app, "app.delete"),
    ("POST", "/api/apps/{app}/config", State.app_config, "app.config"),
    ("GET", "/api/apps/{app}/logs", State.build_log, None),
    ("GET", "/api/apps/{app}/runtime-logs", State.runtime_logs, None),
    ("POST", "/api/apps/{app}/env", State.env_set, "env.set"),
    ("DELETE", "/api/apps/{app}/env/{key}", State.env_unset, "env.unset"),
    ("GET", "/api/apps/{app}/env", State.env_list, None),
    ("POST", "/api/apps/{app}/services/{type}", State.services_add, "service.add"),
    ("DELETE", "/api/apps/{app}/services/{type}", State.services_remove, "service.remove"),
    ("POST", "/api/apps/{app}/domains", State.domains_add, "domain.add"),
    ("POST", "/api/apps/{app}/domains/{host}/proxy", State.domains_proxy, "domain.proxy"),
    ("DELETE", "/api/apps/{app}/domains/{host}", State.domains_remove, "domain.remove"),
    ("GET", "/api/domains", State.domains_list, None),
    ("GET", "/api/domains/probe", State.domains_probe, None),
    ("GET", "/api/apps/{app}/deploys", State.list_deploys, None),
    ("POST", "/api/apps/{app}/rollback", State.rollback, "app.rollback"),
    ("POST", "/api/apps/{app}/restart", State.restart_app, "app.restart"),
    ("POST", "/api/apps/{app}/run", State.run_command, "app.run"),
    ("GET", "/api/apps/{app}/jobs", State.list_jobs, None),
    ("POST", "/api/apps/{app}/jobs", State.jobs_add, "job.add"),
    ("DELETE", "/api/apps/{app}/jobs/{name}", State.jobs_remove, "job.remove"),
    ("GET", "/api/apps/{app}/jobs/{name}/log", State.job_log, None),
    ("GET", "/api/probe", State.probe_apps, None),
    ("GET", "/api/uptime/summary", State.uptime_summary, None),
    ("POST", "/api/backup/now", State.backup_now, "backup.now"),
    ("GET", "/api/backup/log", State.backup_log, None),
    ("POST", "/api/backup/verify", State.backup_verify, "backup.verify"),
    ("POST", "/api/backup/verify-pitr", State.backup_verify_pitr, "backup.verify-pitr"),
    ("GET", "/api/backup/coverage", State.backup_coverage, None),
    ("POST", "/api/backup/restore", State.backup_restore, "backup.restore"),
    ("POST", "/api/backup/swap", State.backup_swap, "backup.swap"),
    ("POST", "/api/backup/drop-db", State.backup_drop_db, "backup.drop-db"),
    ("DELETE", "/api/dns", State.dns_remove, "dns.remove"),
    ("POST", "/api/dns", State.dns_set, "dns.set"),
    ("POST", "/api/apps/{app}/cert", State.certs_add, "cert.add"),
    ("GET", "/api/certs", State.certs_list, None),
    ("DELETE", "/api/apps/{app}/cert", State.certs_remove, "cert.remove"),
    ("GET", "/api/nodes/status", State.nodes_status, None),
    ("POST", "/api/nodes/{name}/scale", State.nodes_scale, "node.scale"),
    ("GET", "/api/nodes/types", State.nodes_types, None),
    ("POST", "/api/nodes/{name}/power", State.nodes_power, "node.power"),
    ("POST", "/api/nodes/{name}/update", State.nodes_update, "node.update"),
    ("POST", "/api/nodes/{name}/reboot", State.nodes_reboot, "node.reboot"),
    ("POST", "/api/nodes/{name}/docker-prune", State.nodes_prune, "node.prune"),
    ("GET", "/api/status", State.status, None),
    ("GET", "/api/audit", State.audit_log, None),
]


def match(pattern, segments):
    """The placeholders of pattern bound to segments, or None. A placeholder
    matches any segment, the empty one too: the handler judges the value."""
    parts = pattern.strip("/").split("/")
    if len(parts) != len(segments):
        return None
    params = {}
    for part, seg in zip(parts, segments):
        if part.startswith("{"):
            params[part[1:-1]] = seg
        elif part != seg:
            return None
    return params


def split_target(target):
    """Decoded path segments and the query of a raw request target."""
    raw_path, _, raw_query = target.partition("?")
    # Decode after splitting, so an escaped slash stays inside its segment.
    # Empty segments are kept: /api/apps//restart names the app "".
    segments = [urllib.parse.unquote(s, errors="replace") for s in raw_path[1:].split("/")]
    query = {k: v[-1] for k, v in urllib.parse.parse_qs(raw_query, keep_blank_values=True).items()}
    return segments, query


def encode(payload):
    """Body bytes and content type: text goes out plain, the rest as JSON."""
    if isinstance(payload, str):
        return payload.encode(), "text/plain; charset=utf-8"
    return json.dumps(payload, ensure_ascii=False).encode(), "application/json"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kelvane-sandbox"
    timeout = 120  # an idle kept-alive connection is dropped after this long

    def do_GET(self):
        self.dispatch()

    do_POST = do_DELETE = do_PUT = do_PATCH = do_GET

    def dispatch(self):
        sandbox = self.server.sandbox
        body_bytes = self.read_body()
        if body_bytes is None:
            return
        if not self.authorized(sandbox.token):
            return
        segments, query = split_target(self.path)
        allowed = []
        for method, pattern, handler, action in ROUTES:
            params = match(pattern, segments)
            if params is None:
                continue
            if method != self.command:
                allowed.append(method)
                continue
            return self.run(sandbox.state, handler, action, params, query, body_bytes)
        if allowed:
            return self.reply(405, "method %s not allowed here (allowed: %s)" % (self.command, ", ".join(allowed)),
                              {"Allow": ", ".join(allowed)})
        self.reply(404, "no route for %s %s" % (self.command, self.path.partition("?")[0]))

    def read_body(self):
        # Bodies come without a Content-Type: the length alone says what to read.
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            self.reply(411, "send a Content-Length")
            return None
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0:
            self.close_connection = True
            self.reply(400, "bad Content-Length")
            return None
        return self.rfile.read(length) if length else b""

    def authorized(self, token):
        header = self.headers.get("Authorization")
        if header is None:
            self.reply(401, "missing Authorization header: send \"Bearer <api token>\"")
            return False
        given = header[len("Bearer "):] if header.startswith("Bearer ") else ""
        if not hmac.compare_digest(given.encode(), token.encode()):
            self.reply(401, "invalid api token")
            return False
        return True

    def run(self, state, handler, action, params, query, body_bytes):
        try:
            body = json.loads(body_bytes) if body_bytes else None
        except ValueError as err:
            return self.reply(400, "bad JSON body: %s" % err)
        ctx = Ctx(params, query, body)
        with state.lock:
            try:
                result = handler(state, ctx)
            except ApiError as err:
                ctx.status, result = err.status, err.reason
            except Exception as err:  # a sandbox bug: answer rather than drop the line
                traceback.print_exc(file=sys.stderr)
                ctx.status, result = 500, "sandbox error: %s" % err
            if action is not None and ctx.status < 400:
                # Bodies stay out of the log: they carry env values and keys.
                state.audit.append({"time": stamp(now()), "kind": "api", "action": action,
                                    "target": ctx.target, "method": self.command,
                                    "path": self.path.partition("?")[0], "status": ctx.status})
            # Serialise under the lock: the result may share lists with the state.
            data = encode(result)
        self.reply(ctx.status, data)

    def reply(self, status, payload, headers=None):
        data, ctype = payload if isinstance(payload, tuple) else encode(payload)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.server.sandbox.verbose:
            sys.stderr.write("sandbox: %s %s\n" % (self.address_string(), fmt % args))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Sandbox:
    """The sandbox as an object: start() serves in a thread, stop() ends it."""

    def __init__(self, token, host=DEFAULT_HOST, port=0, verbose=False):
        if not token:
            raise ValueError("a token is required")
        self.token = token
        self.verbose = verbose
        self.state = State()
        self.server = Server((host, port), Handler)
        self.server.sandbox = self
        self.thread = None

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return "http://%s:%d" % (self.server.server_address[0], self.port)

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, name="sandbox", daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.thread is not None:
            self.server.shutdown()
            self.thread.join(timeout=10)
            self.thread = None
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description="stand-in control API for trials and demos")
    parser.add_argument("--host", default=DEFAULT_HOST)
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="0 picks a free port")
    parser.add_argument("--token", help="bearer token (default: $KELVANE_API_TOKEN)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args(argv)
    token = args.token or os.environ.get("KELVANE_API_TOKEN", "")
    if not token:
        sys.stderr.write("sandbox: a token is required (--token or KELVANE_API_TOKEN)\n")
        return 1
    try:
        sandbox = Sandbox(token, args.host, args.port, args.verbose)
    except (OSError, OverflowError) as err:
        sys.stderr.write("sandbox: cannot listen on %s:%d: %s\n" % (args.host, args.port, err))
        return 1
    print("sandbox listening on %s" % sandbox.url, flush=True)
    try:
        sandbox.server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        sandbox.server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
