"""HTTP/2 over TLS: an h2-only server (nghttpd) answers the program's requests."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from fakeapi import free_port


@pytest.fixture
def h2_server(tmp_path, cert):
    if shutil.which("nghttpd") is None:
        pytest.skip("nghttpd is not installed")
    docroot = tmp_path / "www"
    (docroot / "api").mkdir(parents=True)
    (docroot / "api" / "apps").write_bytes(b'  {"apps": [1, 2]}  \n')
    port = free_port()
    log = open(tmp_path / "nghttpd.log", "w+b")
    proc = subprocess.Popen(["nghttpd", "-v", "-d", str(docroot), str(port), cert[1], cert[0]],
                            stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline, "nghttpd did not start"
            assert proc.poll() is None, "nghttpd exited"
            time.sleep(0.05)
    try:
        yield "https://127.0.0.1:%d" % port, tmp_path / "nghttpd.log"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()


def received_headers(log):
    """The request header fields nghttpd logged, as "name: value"."""
    return [line.split(") ", 1)[1] for line in log.splitlines() if "] recv (stream_id=" in line]


def test_http2_is_negotiated_over_tls_and_carries_the_same_request(mcp_factory, h2_server, cert):
    url, log_path = h2_server
    session = mcp_factory(api_url=url, token="s3cret ", extra_env={"SSL_CERT_FILE": cert[0]})
    # Re-indented, with the white space after the value kept.
    assert session.call("list_apps") == ('{\n  "apps": [\n    1,\n    2\n  ]\n}  \n', False)
    assert session.call("list_apps")[1] is False
    log = log_path.read_bytes().decode("latin-1")
    assert "The negotiated protocol: h2\n" in log
    # Two requests as HTTP/2 frames, on one connection.
    connections = [line.split("]")[0] for line in log.splitlines() if "recv HEADERS frame" in line]
    assert len(connections) == 2 and len(set(connections)) == 1
    headers = received_headers(log)
    assert headers.count(":path: /api/apps") == 2
    assert headers.count("authorization: Bearer s3cret") == 2
    assert headers.count("user-agent: kelvane-mcp/1.0.0") == 2
    assert not [h for h in headers if h.startswith(("accept:", "content-type:", "expect:"))]
