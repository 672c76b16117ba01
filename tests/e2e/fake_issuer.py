"""A small authorization server of the tests' own: its metadata, its key
set, and tokens signed with keys made at run time, so that a test can rotate
the keys, count the fetches of the set, or have the set never answer.

    with FakeIssuer() as issuer:
        token = issuer.token(aud="https://mcp.example/mcp", scope="kelvane:read")
        ... KELVANE_OAUTH_ISSUER=issuer.url ...
        assert issuer.set_fetches == 1
"""
import base64
import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

REALM_PATH = "/realms/kelvane"
HANG_LIMIT = 30.0


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def number_bytes(n, size=None):
    size = size or (n.bit_length() + 7) // 8
    return n.to_bytes(size, "big")


class SigningKey:
    def __init__(self, kind):
        self.kind = kind
        self.kid = uuid.uuid4().hex[:12]
        if kind == "RS256":
            self.private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            self.private = ec.generate_private_key(ec.SECP256R1())

    def jwk(self):
        numbers = self.private.public_key().public_numbers()
        if self.kind == "RS256":
            return {"kty": "RSA", "kid": self.kid, "use": "sig", "alg": "RS256",
                    "n": b64url(number_bytes(numbers.n)), "e": b64url(number_bytes(numbers.e))}
        return {"kty": "EC", "crv": "P-256", "kid": self.kid, "use": "sig", "alg": "ES256",
                "x": b64url(number_bytes(numbers.x, 32)), "y": b64url(number_bytes(numbers.y, 32))}

    def sign(self, data):
        if self.kind == "RS256":
            return self.private.sign(data, padding.PKCS1v15(), hashes.SHA256())
        r, s = decode_dss_signature(self.private.sign(data, ec.ECDSA(hashes.SHA256())))
        return number_bytes(r, 32) + number_bytes(s, 32)


class FakeIssuer:
    def __init__(self):
        self.keys = [SigningKey("RS256"), SigningKey("ES256")]
        self.set_fetches = 0
        self.metadata_fetches = 0
        self.hang_set = threading.Event()  # set: the key set accepts and never answers
        self._release = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/.well-known/oauth-authorization-server" + REALM_PATH:
                    owner.metadata_fetches += 1
                    return self._json({"issuer": owner.url, "jwks_uri": owner.base + "/jwks"})
                if self.path == "/jwks":
                    owner.set_fetches += 1
                    if owner.hang_set.is_set():
                        owner._release.wait(HANG_LIMIT)
                        return
                    return self._json({"keys": [key.jwk() for key in owner.keys]})
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def _json(self, document):
                body = json.dumps(document).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.url = self.base + REALM_PATH
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def rotate(self):
        """New keys in place of the old ones, as a restarted server has."""
        self.keys = [SigningKey("RS256"), SigningKey("ES256")]

    def token(self, key=None, kid=None, header=None, **claims):
        key = key or self.keys[0]
        now = int(time.time())
        body = {"iss": self.url, "sub": "user-1", "iat": now, "exp": now + 300, "client_id": "c1"}
        body.update(claims)
        head = {"typ": "at+jwt", "alg": key.kind, "kid": kid or key.kid}
        head.update(header or {})
        signing_input = b64url(json.dumps(head).encode()) + "." + b64url(json.dumps(body).encode())
        return signing_input + "." + b64url(key.sign(signing_input.encode()))

    def wait_set_fetches(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while self.set_fetches < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.set_fetches >= count

    def close(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
