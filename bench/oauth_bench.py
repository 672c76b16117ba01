#!/usr/bin/env python3
"""What OAuth costs `kelvane-mcp --listen`, against the control API stand-in
and a loopback issuer of the tests (tests/e2e/fake_issuer.py: keys made at
run time, RS256 and ES256).

    /usr/bin/python3 bench/oauth_bench.py [build/kelvane-mcp] [--stand-in build/stand_in_api] [--seconds S]

- the server's CPU per 2026-07-28 tools/call of list_apps under wrk (16
  connections), with a static token and with one JWT access token, which is
  verified once and then answered from the cache of verified tokens; taken
  in alternating one-second slices, S of each, so that both see the same
  drift of the shared machine;
- the CPU per call when every call brings a token not seen before, one call
  after another on one connection, for RS256 and for ES256, beside static
  tokens sent the same way: the difference is the first sight of a token
  (its signature checked, its claims read).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from http_bench import (CALL_BODY, TOKEN, bench_arguments, bench_env, cpu_seconds, fail, read_response, run_wrk,  # noqa: E402
                        start_server)
from fake_issuer import FakeIssuer  # noqa: E402

PUBLIC = "https://mcp.example/mcp"
FIRST_SIGHTS = 2000


def request_bytes(token):
    return ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\n"
            "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: list_apps\r\n"
            "Content-Length: %d\r\n\r\n%s" % (token, len(CALL_BODY), CALL_BODY)).encode()


def sequential_cpu(port, pid, tokens):
    """CPU per call in microseconds, one call after another on one connection."""
    requests = [request_bytes(token) for token in tokens]
    with socket.create_connection(("127.0.0.1", port)) as sock:
        before = cpu_seconds(pid)
        for request in requests:
            sock.sendall(request)
            status, body = read_response(sock)
            if status != 200 or b'"isError":false' not in body:
                fail("a call was not answered with a result: %d %r" % (status, body[:200]))
        return (cpu_seconds(pid) - before) / len(requests) * 1e6


def main():
    args, binary, stand_in = bench_arguments()

    issuer = FakeIssuer()
    api = subprocess.Popen([stand_in], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    workdir = tempfile.mkdtemp(prefix="kelvane-oauth-bench-")
    server = None
    try:
        env = dict(bench_env(workdir, int(api.stdout.readline())), KELVANE_OAUTH_ISSUER=issuer.url,
                   KELVANE_PUBLIC_URL=PUBLIC)
        server, port = start_server(binary, env)
        if not issuer.wait_set_fetches(1):
            fail("the server did not fetch the issuer's keys")
        jwt = issuer.token(aud=PUBLIC, scope="kelvane:read")
        sequential_cpu(port, server.pid, [TOKEN, jwt])  # both seen once

        static_cpu = static_calls = jwt_cpu = jwt_calls = 0
        for _ in range(args.seconds):
            run = run_wrk(port, server.pid, 16, None, 1, token=TOKEN)
            static_cpu, static_calls = static_cpu + run["cpu"], static_calls + run["calls"]
            run = run_wrk(port, server.pid, 16, None, 1, token=jwt)
            jwt_cpu, jwt_calls = jwt_cpu + run["cpu"], jwt_calls + run["calls"]

        first = {}
        for key in issuer.keys:
            tokens = [issuer.token(key=key, aud=PUBLIC, scope="kelvane:read", sub="u%d" % i)
                      for i in range(FIRST_SIGHTS)]
            first[key.kind] = sequential_cpu(port, server.pid, tokens)
        static_sequential = sequential_cpu(port, server.pid, [TOKEN] * FIRST_SIGHTS)
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        api.stdin.close()
        api.wait(timeout=10)
        issuer.close()
        shutil.rmtree(workdir, ignore_errors=True)

    static_per_call = static_cpu / static_calls * 1e6
    jwt_per_call = jwt_cpu / jwt_calls * 1e6
    print("kelvane-mcp --listen with OAuth: 2026-07-28 tools/call of list_apps, wrk 16 connections, "
          "%d 1-s slices of each" % args.seconds)
    print("  static token        %7.1f us CPU/call (%d calls)" % (static_per_call, static_calls))
    print("  cached JWT          %7.1f us CPU/call (%d calls), %.2fx the static token's (target <= 1.1)" % (
        jwt_per_call, jwt_calls, jwt_per_call / static_per_call))
    print("First sight of a token, %d calls one after another, each with a token not seen before:" % FIRST_SIGHTS)
    print("  static token        %7.1f us CPU/call" % static_sequential)
    for kind, per_call in first.items():
        print("  %-5s JWT           %7.1f us CPU/call, %.1f us more than a static token's" % (
            kind, per_call, per_call - static_sequential))


if __name__ == "__main__":
    main()
