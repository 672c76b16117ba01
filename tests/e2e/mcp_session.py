"""A client that drives the program as an MCP host would: one JSON line in,
one JSON line out, with a bound on every wait."""
import json
import os
import select
import subprocess


def program_path():
    path = os.environ.get("KELVANE_MCP_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "kelvane-mcp")
    return os.path.abspath(path)


class McpSession:
    def __init__(self, api_url=None, token="t0ken", extra_env=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if api_url is not None:
            env["KELVANE_API_URL"] = api_url
        if token is not None:
            env["KELVANE_API_TOKEN"] = token
        env.update(extra_env or {})
        self.proc = subprocess.Popen([program_path()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self._pending = b""
        self._next_id = 1

    def send_line(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def send(self, message):
        self.send_line(json.dumps(message, separators=(",", ":")))

    def read_line(self, timeout=10):
        """The next output line without its line feed, or None at a time-out
        or the end of output."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line

    def request(self, method, params=None, timeout=10):
        """Sends a request with a fresh numeric id; returns the decoded reply."""
        msg = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        self._next_id += 1
        if params is not None:
            msg["params"] = params
        self.send(msg)
        line = self.read_line(timeout)
        assert line is not None, "no reply to %s" % method
        return json.loads(line)

    def call(self, name, arguments=None, timeout=10):
        """Calls a tool; returns (text, isError)."""
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        reply = self.request("tools/call", params, timeout)
        result = reply["result"]
        assert len(result["content"]) == 1
        assert result["content"][0]["type"] == "text"
        return result["content"][0]["text"], result["isError"]

    def close(self):
        """Ends the input and waits for the exit status (bounded)."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return self.proc.returncode
