"""The program as an HTTP server on a loopback port of its own, and a client
that sends requests exactly as written and reads answers in full.

    with HttpServer(tmp_path, api_url=api.url) as server:
        answer = server.post(b'{"jsonrpc":"2.0","id":1,"method":"ping"}')
        assert answer.status == 200

Every wait is bounded; the server's standard error goes to a file, so its
request log can be read at any time without a pipe filling up.
"""
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass

from fakeapi import free_port
from mcp_session import program_path

START_LIMIT = 10.0
STOP_LIMIT = 10.0

# Two clients: alice sees every tool; reader only reading tools of a short list.
CLIENTS = [
    {"name": "alice", "token": "alice-s3cret"},
    {"name": "reader", "token": "reader-s3cret", "read_only": True,
     "tools": ["status", "nodes", "list_apps", "delete_app"]},
]


def write_clients_file(path, clients=CLIENTS):
    entries = []
    for client in clients:
        entry = {"name": client["name"]}
        if "token" in client:  # else an OAuth rule, with its "match"
            entry["token_sha256"] = hashlib.sha256(client["token"].encode()).hexdigest()
        entry.update({k: v for k, v in client.items() if k not in ("name", "token")})
        entries.append(entry)
    with open(path, "w") as f:
        json.dump({"clients": entries}, f)
    return str(path)


@dataclass
class Answer:
    status: int
    headers: list  # (name, value) pairs in order
    body: bytes

    def header(self, name):
        found = [v for k, v in self.headers if k.lower() == name.lower()]
        assert len(found) <= 1, "header %s repeated: %r" % (name, found)
        return found[0] if found else None


def base_env(api_url=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KELVANE_API_TOKEN": "api-t0ken"}
    if api_url is not None:
        env["KELVANE_API_URL"] = api_url
    return env


class HttpServer:
    def __init__(self, workdir, api_url=None, env=None, clients=CLIENTS, tls=None, host="127.0.0.1", prefix=()):
        """`env` is added to (or, with None values, removed from) the base
        settings; `tls`: (certfile, keyfile) to serve HTTPS; `prefix`: a
        command that runs the program (prlimit and its limits)."""
        self.tls = tls
        self.prefix = list(prefix)
        self.host = host
        self.env = base_env(api_url)
        self.env["KELVANE_CLIENTS_FILE"] = write_clients_file(os.path.join(workdir, "clients.json"), clients)
        if tls is not None:
            self.env["KELVANE_TLS_CERT"], self.env["KELVANE_TLS_KEY"] = tls
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self._stderr_path = os.path.join(workdir, "server-stderr.log")
        self.proc = None
        # A free port may be taken between the probe and the bind: try again.
        for _ in range(3):
            self.port = free_port()
            self._start()
            if self._wait_healthy():
                return
            if b"cannot listen" not in self.stderr():
                break
        raise RuntimeError("the server did not start: %r" % self.stderr())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        with open(self._stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(self.prefix + [program_path(), "--listen", "%s:%d" % (self.host, self.port)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                         env=self.env)

    def _wait_healthy(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            conn = self.connect(timeout=1)
            try:
                conn.request("GET", "/healthz")
                if conn.getresponse().status == 200:
                    return True
            except OSError:
                time.sleep(0.02)
            finally:
                conn.close()
        self.proc.kill()
        self.proc.wait()
        return False

    def connect(self, timeout=10):
        """A new keep-alive connection (nothing is sent yet)."""
        if self.tls is None:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        context = ssl.create_default_context(cafile=self.tls[0])
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=context)

    def stderr(self):
        with open(self._stderr_path, "rb") as f:
            return f.read()

    def log_lines(self):
        return self.stderr().decode("utf-8", "replace").splitlines()

    def wait_log(self, predicate, timeout=5):
        """The first log line that `predicate` accepts, or None in time."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.log_lines() if predicate(line)]
            if found or time.monotonic() > deadline:
                return found[0] if found else None
            time.sleep(0.02)

    def request(self, method, path, body=b"", headers=(), conn=None, chunked=False):
        """Sends one request with exactly these headers (plus Host, and
        Content-Length or Transfer-Encoding for a body) and reads the answer."""
        own = conn is None
        conn = conn or self.connect()
        try:
            return exchange(conn, method, path, body, headers, chunked)
        finally:
            if own:
                conn.close()

    def post(self, body, headers=None, token="alice-s3cret", conn=None):
        """A POST to /mcp as a well-behaved client sends it; `headers` are
        added to Content-Type, Accept and Authorization."""
        return self.request("POST", "/mcp", body, post_headers(headers, token), conn)

    def cpu_seconds(self):
        """The process's CPU time so far (user and system)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=STOP_LIMIT):
        return self.proc.wait(timeout=timeout)

    def close(self):
        """Stops the server (SIGTERM, then SIGKILL after the bound); its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


def exchange(conn, method, path, body=b"", headers=(), chunked=False):
    send_request(conn, method, path, body, headers, chunked)
    return read_answer(conn)


def read_answer(conn):
    """The answer to a request sent earlier with send_request."""
    response = conn.getresponse()
    return Answer(response.status, response.getheaders(), response.read())


def send_request(conn, method, path, body=b"", headers=(), chunked=False):
    """Sends a request without waiting for its answer."""
    conn.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    if chunked:
        conn.putheader("Transfer-Encoding", "chunked")
        # Chunks of 64 KiB, the last one shorter.
        pieces = [body[i:i + 65536] for i in range(0, len(body), 65536)]
        conn.endheaders(iter(pieces), encode_chunked=True)
    else:
        if body or method in ("POST", "PUT"):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body if body else None)


def post_headers(extra=None, token="alice-s3cret"):
    sent = [("Content-Type", "application/json"), ("Accept", "application/json, text/event-stream")]
    if token is not None:
        sent.append(("Authorization", "Bearer " + token))
    return sent + list(extra or [])


def connection_refused(port, timeout=5):
    """True once a connection to the port is refused, within the bound."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except (ConnectionRefusedError, ConnectionResetError):
            # A listener that closes while a connection waits in its queue
            # resets that connection: it is gone all the same.
            return True
        time.sleep(0.02)
    return False
