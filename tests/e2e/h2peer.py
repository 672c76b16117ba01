"""An adversarial HTTP/2 peer over TLS for black-box tests.

It speaks just enough HTTP/2 by hand to answer each request with frames that
a well-behaved server would never send: a stream reset before END_STREAM, a
DATA frame larger than the frame size the client allows, and so on.

    with H2Peer(cert) as peer:
        peer.script([head(200), data(b'{"items": [1', end=False), reset(0)])
        ... point the program at peer.url ...
        assert peer.requests == 1

Each scripted answer is a list of frame builders, each a function of the
request's stream id that returns the bytes of one frame. When the script
runs out, a complete "{}" answer is sent. Listening, scripting and closing
are the recording fake's.
"""
import ssl
import struct
import threading

from fakeapi import FakeApi

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
MAX_PAYLOAD = 1 << 20  # what this peer accepts in one frame from the client


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def _hpack_length(n):
    """An HPACK integer with a 7-bit prefix and the Huffman bit clear."""
    if n < 127:
        return bytes([n])
    out, n = bytearray([127]), n - 127
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def _hpack_literal(name, value):
    """A literal field without indexing and with a literal name: needs no
    table on either side."""
    name, value = name.encode(), str(value).encode()
    return b"\x00" + _hpack_length(len(name)) + name + _hpack_length(len(value)) + value


def head(status, headers=(), end=False):
    block = _hpack_literal(":status", status) + b"".join(_hpack_literal(n, v) for n, v in headers)
    return lambda stream: frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block)


def trailers(headers):
    """A header block after the body, which ends the stream."""
    block = b"".join(_hpack_literal(n, v) for n, v in headers)
    return lambda stream: frame(HEADERS, END_HEADERS | END_STREAM, stream, block)


def data(payload, end=True):
    return lambda stream: frame(DATA, END_STREAM if end else 0, stream, payload)


def reset(code):
    return lambda stream: frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def pause(seconds):
    """Lets the frames before it reach the client on their own."""
    def wait(stream):
        threading.Event().wait(seconds)
        return b""
    return wait


COMPLETE = [head(200), data(b"{}")]


class H2Peer(FakeApi):
    """The recording fake's listener and script, serving HTTP/2 instead."""

    def __init__(self, tls):
        """`tls`: (certfile, keyfile)."""
        super().__init__(default=COMPLETE, tls=tls)
        self._tls.set_alpn_protocols(["h2"])

    @property
    def requests(self):
        """How many requests (HEADERS that open a stream) arrived: the
        header blocks themselves are not decoded."""
        with self._lock:
            return len(self._requests)

    def _serve(self, raw, number):
        try:
            sock = self._tls.wrap_socket(raw, server_side=True)
            with self._lock:
                self._sockets.append(sock)
            if self._read_exactly(sock, len(PREFACE)) != PREFACE:
                return
            sock.sendall(frame(SETTINGS, 0, 0))
            while not self._stop.is_set():
                self._take_frame(sock, number)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def _take_frame(self, sock, number):
        length, kind, flags, stream = struct.unpack(">IBBI", b"\x00" + self._read_exactly(sock, 9))
        if length > MAX_PAYLOAD:
            raise ValueError("frame too large")
        payload = self._read_exactly(sock, length)
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            sock.sendall(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            raise ValueError("client went away")
        elif kind == HEADERS:
            with self._lock:
                self._requests.append(number)
        if kind in (HEADERS, DATA) and flags & END_STREAM:
            for build in self._next_reply(None):
                sock.sendall(build(stream & 0x7FFFFFFF))

    @staticmethod
    def _read_exactly(sock, n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise ValueError("closed")
            out += chunk
        return out
