"""A recording fake of the control API for black-box tests.

It speaks HTTP/1.1 over raw sockets, so every request is recorded exactly as
it arrived: request line, header lines in order, body bytes, and the number of
the connection it came on. Replies are scripted per request; when the script
runs out, the default reply answers.

    with FakeApi() as api:
        api.script(Reply(404, "no such app"), Reply.redirect(302, "/api/x"))
        ... point the program at api.url ...
        assert api.requests[0].target == "/api/apps"

A scripted entry may also be a function of the Request that returns a Reply.
Connections stay open between requests (keep-alive), so `connections` shows
whether the client reused one.

A reply can be held back until the test releases it (`hold`, an Event):
while it waits, the fake watches its connection, and `closed_while_held`
lists the connections the client closed meanwhile.

A reply can also misbehave: `raw` sends an answer exactly as written (broken
framing, a cut gzip stream), and `afterwards` or `close_idle` act on the
connection once it is idle after the answer; `wait_idle` waits until they
have.
"""
import gzip
import http
import select
import socket
import ssl
import threading
from dataclasses import dataclass, field

MAX_HEAD_BYTES = 64 * 1024
MAX_BODY_BYTES = 64 * 1024 * 1024
HOLD_LIMIT = 30.0


@dataclass
class Reply:
    status: int = 200
    body: object = b"{}"          # bytes, or text sent as UTF-8
    headers: list = field(default_factory=list)  # (name, value) pairs, sent in order
    gzip: bool = False            # compress the body, with Content-Encoding: gzip
    stall_head: float = 0.0       # seconds to wait before the head
    stall_body_after: int = -1    # send this many body bytes, then stall...
    stall_body: float = 0.0       # ...this many seconds before the rest
    hang_up: bool = False         # close the connection without answering
    close_after: bool = False     # close the connection after answering
    raw: bytes = None             # the whole answer as written, instead of the above
    afterwards: bytes = b""       # written once the connection is idle after the answer
    close_idle: bool = False      # then close the connection without a word
    idle_delay: float = 0.1       # how long the connection is idle before that
    close_notify: bool = False    # over TLS, closing after answering ends with close_notify
    hold: threading.Event = None  # answer only once this is set (bounded by HOLD_LIMIT)

    @staticmethod
    def redirect(status, location, body=b""):
        return Reply(status, body, headers=[("Location", location)])

    def payload(self):
        data = self.body.encode() if isinstance(self.body, str) else bytes(self.body)
        return gzip.compress(data) if self.gzip else data

    def head(self, payload):
        try:
            reason = http.HTTPStatus(self.status).phrase
        except ValueError:
            reason = "Status"
        lines = ["HTTP/1.1 %d %s" % (self.status, reason)]
        lines += ["%s: %s" % pair for pair in self.headers]
        if self.gzip:
            lines.append("Content-Encoding: gzip")
        lines.append("Content-Length: %d" % len(payload))
        if self.close_after:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


@dataclass
class Request:
    method: str
    target: str
    version: str
    header_lines: list   # raw header lines as bytes, without line ends, in order
    headers: list        # (name, value) pairs decoded as Latin-1, in order
    body: bytes
    connection: int      # 1 for the first accepted connection, and so on

    def values(self, name):
        """Every value of header `name`, compared without regard to case."""
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name):
        """The one value of header `name`; None when absent. Fails on repeats."""
        found = self.values(name)
        assert len(found) <= 1, "header %s repeated: %r" % (name, found)
        return found[0] if found else None


class _Closed(Exception):
    pass


class FakeApi:
    def __init__(self, default=None, tls=None):
        """`tls`: (certfile, keyfile) to serve https."""
        self.default = default if default is not None else Reply()
        self._tls = None
        if tls is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._script = []
        self._requests = []
        self._sockets = []
        self._threads = []
        self._accepted = 0
        self._idle_done = threading.Condition(self._lock)
        self._idle_actions = 0
        self._closed_while_held = []
        self._held = threading.Condition(self._lock)
        self._holding = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self._start(self._accept_loop)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def script(self, *replies):
        """Queues replies for the next requests, in order."""
        with self._lock:
            self._script.extend(replies)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def connections(self):
        with self._lock:
            return self._accepted

    @property
    def closed_while_held(self):
        with self._lock:
            return list(self._closed_while_held)

    def wait_held(self, count=1, timeout=5):
        """Waits until `count` held replies are waiting at once; False when
        that did not happen in time."""
        with self._held:
            return self._held.wait_for(lambda: self._holding >= count, timeout)

    def wait_closed_while_held(self, count=1, timeout=5):
        with self._held:
            return self._held.wait_for(lambda: len(self._closed_while_held) >= count, timeout)

    def wait_idle(self, count=1, timeout=5):
        """Waits until `count` replies have done what they do on an idle
        connection; False when that did not happen in time."""
        with self._idle_done:
            return self._idle_done.wait_for(lambda: self._idle_actions >= count, timeout)

    def close(self):
        self._stop.set()
        self._listener.close()
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout=5)

    # ---- inside ---------------------------------------------------------

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            with self._lock:
                self._accepted += 1
                number = self._accepted
                self._sockets.append(sock)
            self._start(self._serve, sock, number)

    def _serve(self, sock, number):
        try:
            if self._tls is not None:
                sock = self._tls.wrap_socket(sock, server_side=True,
                                             do_handshake_on_connect=False)
                with self._lock:
                    self._sockets.append(sock)
                sock.do_handshake()
            pending = b""
            while not self._stop.is_set():
                request, pending = self._read_request(sock, pending, number)
                with self._lock:
                    self._requests.append(request)
                reply = self._next_reply(request)
                if reply.hold is not None and not self._wait_held(sock, reply.hold, number):
                    break
                if not self._answer(sock, reply):
                    break
                if reply.close_after:
                    if reply.close_notify and self._tls is not None:
                        sock.settimeout(2)
                        sock = sock.unwrap()
                    break
                if (request.header("Connection") or "").lower() == "close":
                    break
                if (reply.afterwards or reply.close_idle) and not self._act_when_idle(sock, reply):
                    break
        except (_Closed, OSError, ValueError):
            pass
        finally:
            sock.close()

    def _act_when_idle(self, sock, reply):
        """False when the connection has ended."""
        if self._stop.wait(reply.idle_delay):
            return False
        try:
            if reply.afterwards:
                sock.sendall(reply.afterwards)
            if reply.close_idle:
                sock.close()
        finally:
            with self._idle_done:
                self._idle_actions += 1
                self._idle_done.notify_all()
        return not reply.close_idle

    def _wait_held(self, sock, hold, number):
        """Waits for `hold`; False when the client closed the connection
        first (or the fake stops)."""
        with self._held:
            self._holding += 1
            self._held.notify_all()
        try:
            waited = 0.0
            while not hold.wait(0.02):
                waited += 0.02
                if self._stop.is_set() or waited > HOLD_LIMIT:
                    return False
                ready, _, _ = select.select([sock], [], [], 0)
                if ready and not sock.recv(1, socket.MSG_PEEK):
                    with self._held:
                        self._closed_while_held.append(number)
                        self._held.notify_all()
                    return False
            return True
        finally:
            with self._held:
                self._holding -= 1

    def _next_reply(self, request):
        with self._lock:
            reply = self._script.pop(0) if self._script else self.default
        return reply(request) if callable(reply) else reply

    def _read_request(self, sock, pending, number):
        while b"\r\n\r\n" not in pending:
            if len(pending) > MAX_HEAD_BYTES:
                raise _Closed()
            pending += self._recv(sock)
        head, pending = pending.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method, target, version = lines[0].decode("latin-1").split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip(" \t")))
        request = Request(method, target, version, lines[1:], headers, b"", number)
        length = int(request.header("Content-Length") or 0)
        if length > MAX_BODY_BYTES:
            raise _Closed()
        while len(pending) < length:
            pending += self._recv(sock)
        request.body, pending = pending[:length], pending[length:]
        return request, pending

    @staticmethod
    def _recv(sock):
        chunk = sock.recv(65536)
        if not chunk:
            raise _Closed()
        return chunk

    def _answer(self, sock, reply):
        """Sends `reply`; False when the connection must end."""
        if reply.stall_head and self._stop.wait(reply.stall_head):
            return False
        if reply.hang_up:
            return False
        if reply.raw is not None:
            sock.sendall(reply.raw)
            return True
        payload = reply.payload()
        split = len(payload) if reply.stall_body_after < 0 else reply.stall_body_after
        sock.sendall(reply.head(payload) + payload[:split])
        if split < len(payload):
            if self._stop.wait(reply.stall_body):
                return False
            sock.sendall(payload[split:])
        return True


def free_port():
    """A loopback port that nothing listens on (refused connections)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
