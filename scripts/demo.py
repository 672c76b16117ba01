#!/usr/bin/python3
"""A short scripted session: the program against the sandbox control API.

Usage: demo.py PATH-TO-kelvane-mcp

Starts the sandbox on a free loopback port with a fresh token, runs the
program as an assistant's host would (JSON-RPC lines over stdio) and prints
each call and its result. Exits non-zero when a step does not behave.
"""
import json
import os
import secrets
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox", "sandbox.py")
READY_PREFIX = "sandbox listening on "
START_TIMEOUT = 10
REPLY_TIMEOUT = 15
EXIT_TIMEOUT = 10
TOOL_COUNT = 47

# (tool, arguments, whether the sandbox is expected to refuse it)
SESSION = [
    ("create_app", {"name": "shop", "stack": "store"}, False),
    ("app_env_set", {"app": "shop", "key": "LOG_LEVEL", "value": "debug"}, False),
    ("services_add", {"app": "shop", "type": "postgres"}, False),
    ("domains_add", {"app": "shop", "host": "shop.example.com", "kind": "app"}, False),
    ("list_apps", {}, False),
    ("app_logs", {"app": "hello", "runtime": True, "tail": 5, "since": "30m", "timestamps": True}, False),
    ("app_config", {"app": "shop", "key": "colour", "value": "blue"}, True),
]


class StepFailed(Exception):
    pass


class LineReader:
    """Reads whole lines from a pipe, each wait bounded by a deadline."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""
        self.eof = False

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.eof = True
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace")


def start_sandbox(token):
    env = dict(os.environ, KELVANE_API_TOKEN=token)
    proc = subprocess.Popen([sys.executable, SANDBOX, "--host", "127.0.0.1", "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
    line = LineReader(proc.stdout).read_line(START_TIMEOUT)
    if line is None or not line.startswith(READY_PREFIX):
        return proc, None
    return proc, line[len(READY_PREFIX):].strip()


class Program:
    def __init__(self, binary, api_url, token):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "KELVANE_API_URL": api_url, "KELVANE_API_TOKEN": token}
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.reader = LineReader(self.proc.stdout)
        self.next_id = 1

    def send(self, message):
        self.proc.stdin.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        msg_id = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": msg_id, "method": method, "params": params})
        line = self.reader.read_line(REPLY_TIMEOUT)
        if line is None:
            if self.reader.eof:
                try:
                    status = "status %d" % self.proc.wait(timeout=EXIT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    status = "its output closed"
                raise StepFailed("the program ended (%s) before answering %s" % (status, method))
            raise StepFailed("no reply to %s within %ds" % (method, REPLY_TIMEOUT))
        reply = json.loads(line)
        if reply.get("id") != msg_id:
            raise StepFailed("reply to %s carries id %r, not %r" % (method, reply.get("id"), msg_id))
        if "error" in reply:
            raise StepFailed("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def call(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        content = result.get("content") or [{}]
        return content[0].get("text", ""), result.get("isError")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=EXIT_TIMEOUT)
        self.proc.stdout.close()
        return self.proc.returncode


def stop_sandbox(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=EXIT_TIMEOUT)
    proc.stdout.close()


def show(name, arguments, text, is_error):
    print("\n> %s %s" % (name, json.dumps(arguments)))
    print("  [error]" if is_error else "  [ok]")
    for line in text.splitlines() or [""]:
        print("  " + line)


def run_session(program):
    init = program.request("initialize", {
        "protocolVersion": "2025-06-18", "capabilities": {},
        "clientInfo": {"name": "kelvane-demo", "version": "1.0.0"}})
    info = init.get("serverInfo", {})
    print("initialize: %s %s, protocol %s" % (info.get("name"), info.get("version"), init.get("protocolVersion")))
    program.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    tools = program.request("tools/list", {}).get("tools", [])
    print("tools/list: %d tools" % len(tools))
    if len(tools) != TOOL_COUNT:
        raise StepFailed("tools/list returned %d tools, want %d" % (len(tools), TOOL_COUNT))

    for name, arguments, refused in SESSION:
        text, is_error = program.call(name, arguments)
        show(name, arguments, text, is_error)
        if is_error is not refused:
            raise StepFailed("%s: isError is %r, want %r" % (name, is_error, refused))
        if refused and not text:
            raise StepFailed("%s was refused without a reason" % name)
        if name == "list_apps" and '"shop"' not in text:
            raise StepFailed("list_apps does not show the new app")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: demo.py PATH-TO-kelvane-mcp\n")
        return 2
    binary = os.path.abspath(argv[1])
    if not os.access(binary, os.X_OK):
        sys.stderr.write("demo: %s is not an executable; run make build first\n" % binary)
        return 1
    token = secrets.token_hex(16)
    sandbox, program = None, None
    try:
        sandbox, url = start_sandbox(token)
        if url is None:
            raise StepFailed("the sandbox did not report ready within %ds" % START_TIMEOUT)
        print("sandbox control API at %s (token generated, not shown)" % url)
        program = Program(binary, url, token)
        run_session(program)
        status = program.stop()
        program = None
        if status != 0:
            raise StepFailed("the program exited with status %d at the end of input" % status)
        print("\ndemo finished: every step behaved")
        return 0
    except (StepFailed, OSError, ValueError) as err:
        print("\ndemo FAILED: %s" % err)
        return 1
    finally:
        if program is not None:
            program.stop()
        if sandbox is not None:
            stop_sandbox(sandbox)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
