#!/usr/bin/env python3
"""Measures `kelvane-mcp --listen` against a loopback control API stand-in
(build/stand_in_api) that answers list_apps at once.

    /usr/bin/python3 bench/http_bench.py [build/kelvane-mcp] [--stand-in build/stand_in_api]
                                         [--seconds S] [--idle-connections N]

- wrk (bench/tools_call.lua: a 2026-07-28 tools/call of list_apps with its
  headers) on 1, 16 and 128 keep-alive connections for S seconds each:
  calls/s, median and p99 latency, and the server's CPU per call (utime +
  stime from /proc/PID/stat, before and after, over the calls wrk counted).
  wrk sends each connection's next call as soon as the last is answered, so
  at 16 and 128 connections the calls queue and the latency is mostly that
  wait; another row has 16 connections that each pause 0 to 20 ms (10 ms
  on average) before a call. The rows run in the order printed, each with
  the server's RSS after it;
- the same CPU per call over stdio: the program without --listen, driven for
  S seconds by one call after another, each written when the last reply is
  read;
- the ratio of the two taken again with stdio and wrk alternating in slices
  of one second, S slices of each per row, so that both sides see the same
  drift of the shared machine's speed;
- the HTTP process's RSS when idle (after one call) and with N idle client
  connections open, each having had one GET /healthz answered;
- the same tools/call over HTTPS (a throwaway self-signed certificate) on 1
  and 16 connections, beside the plain rows: calls/s and median latency
  (target: TLS median within 1.5x plain at one connection);
- a final call, checked again, after all of it.
The program's request log goes to /dev/null. Every process shares the
machine's CPUs; compare the ratios, which are taken within one run.
"""
import argparse
import hashlib
import json
import os
import re
import resource
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-client-token"
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
        "io.modelcontextprotocol/clientCapabilities": {}}
CALL_BODY = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                        "params": {"name": "list_apps", "arguments": {}, "_meta": META}},
                       separators=(",", ":"))
CALL_HEADERS = ("Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: list_apps\r\n" % TOKEN)
# (connections, pause before each call in ms or None)
WRK_ROWS = ((1, None), (16, None), (16, 10), (128, None))
TLS_ROWS = ((1, None), (16, None))


def fail(message):
    sys.exit("http_bench: " + message)


def cpu_seconds(pid):
    """utime + stime of the process, all its threads, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    fail("no %s for process %d" % (key, pid))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_response(sock, deadline=10.0):
    """One HTTP/1.1 response with a Content-Length: (status, body)."""
    sock.settimeout(deadline)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            fail("connection closed before a response head: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            fail("connection closed inside a body")
        body += chunk
    return int(head.split(b" ", 2)[1]), body


def checked_call(port):
    """One call over a fresh connection; fails unless it succeeded."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n%s" % (
            CALL_HEADERS, len(CALL_BODY), CALL_BODY)).encode())
        status, body = read_response(sock)
    if status != 200 or b'"isError":false' not in body:
        fail("the call was not answered with a result: %d %r" % (status, body))


def wait_listening(port, proc, tls=None):
    """`tls`: an SSL context to connect with."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            fail("kelvane-mcp --listen exited with %d" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as raw, \
                    (tls.wrap_socket(raw) if tls is not None else raw) as sock:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                if read_response(sock)[0] == 200:
                    return
        except OSError:
            time.sleep(0.05)
    fail("kelvane-mcp --listen did not answer /healthz")


def idle_connections_rss(port, pid, count):
    """RSS with `count` connections open, each idle after one /healthz; the
    process's open sockets are counted too, to show they are all held."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    sockets = []
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, body = read_response(sock)
            if status != 200 or body != b"ok\n":
                fail("/healthz answered %d %r" % (status, body))
            sockets.append(sock)
        time.sleep(0.2)
        rss = rss_kib(pid)
        held = sum(1 for fd in os.listdir("/proc/%d/fd" % pid)
                   if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"))
        # Still open: nothing has come back from the server on any of them.
        readable, _, _ = select.select(sockets[:512], [], [], 0)
        if readable:
            fail("%d idle connections were closed by the server" % len(readable))
        return rss, held
    finally:
        for sock in sockets:
            sock.close()


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def run_wrk(port, pid, connections, pause, seconds, scheme="http", token=TOKEN):
    threads = min(2, connections)
    env = dict(os.environ, KELVANE_BENCH_TOKEN=token, KELVANE_BENCH_BODY=CALL_BODY)
    if pause is not None:
        env["KELVANE_BENCH_PAUSE_MS"] = str(pause)
    before = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
                          "-s", os.path.join(HERE, "tools_call.lua"), "%s://127.0.0.1:%d/mcp" % (scheme, port)],
                         env=env, capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - before
    rss = rss_kib(pid)
    if "Non-2xx" in out or "Socket errors" in out:
        fail("wrk saw failures:\n" + out)
    calls = int(re.search(r"(\d+) requests in", out).group(1))
    latency = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    return {"calls": calls, "rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "median": to_ms(latency["50"]), "p99": to_ms(latency["99"]), "cpu": cpu, "rss": rss}


def stdio_cpu(binary, env, seconds):
    """Sequential 2026-07-28 calls over stdio for `seconds`: (calls, CPU seconds)."""
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    line = (CALL_BODY + "\n").encode()
    out = proc.stdout.fileno()

    def one_call():
        os.write(proc.stdin.fileno(), line)
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = os.read(out, 65536)
            if not chunk:
                fail("the stdio program ended")
            reply += chunk
        return reply

    try:
        if b'"isError":false' not in one_call():  # warm up: the client connects once
            fail("the stdio call did not succeed")
        before = cpu_seconds(proc.pid)
        calls = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            one_call()
            calls += 1
        cpu = cpu_seconds(proc.pid) - before
        if b'"isError":false' not in one_call():
            fail("the last stdio call did not succeed")
        return calls, cpu
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)
        proc.stdout.close()


def alternating_cpu(port, pid, binary, env, connections, pause, slices):
    """CPU per call in microseconds, (HTTP, stdio), from one-second slices of
    each, alternating."""
    http_cpu = http_calls = stdio_seconds = stdio_calls = 0
    for _ in range(slices):
        calls, cpu = stdio_cpu(binary, env, 1)
        stdio_calls += calls
        stdio_seconds += cpu
        run = run_wrk(port, pid, connections, pause, 1)
        http_calls += run["calls"]
        http_cpu += run["cpu"]
    return http_cpu / http_calls * 1e6, stdio_seconds / stdio_calls * 1e6


def tls_rows(binary, env, workdir, seconds):
    """The wrk rows of TLS_ROWS against a second server that serves HTTPS."""
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    port = free_port()
    tls_env = dict(env, KELVANE_TLS_CERT=cert, KELVANE_TLS_KEY=key)
    server = subprocess.Popen([binary, "--listen", "127.0.0.1:%d" % port], env=tls_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        wait_listening(port, server, context)
        return {row: run_wrk(port, server.pid, *row, seconds, scheme="https") for row in TLS_ROWS}
    finally:
        server.terminate()
        server.wait(timeout=10)


def print_tls(runs, tls_runs, seconds):
    print("HTTPS beside plain HTTP (same call, wrk %d s per row):" % seconds)
    for (c, pause), r in tls_runs.items():
        plain = runs[(c, pause)]
        print("  %-4s  TLS %8.0f calls/s, median %7.3f ms; plain %8.0f calls/s, median %7.3f ms; "
              "median ratio %.2f%s" % ("%d" % c, r["rate"], r["median"], plain["rate"], plain["median"],
                                       r["median"] / plain["median"], "  (target <= 1.5)" if c == 1 else ""),
              flush=True)


def bench_arguments(more=lambda parser: None):
    """The arguments both HTTP benches take (`more` adds its own): (args,
    the program, the stand-in); fails without wrk."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "kelvane-mcp"))
    parser.add_argument("--stand-in", default=None, help="default: stand_in_api next to the binary")
    parser.add_argument("--seconds", type=int, default=5)
    more(parser)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if shutil.which("wrk") is None:
        fail("wrk is not installed (scripts/install-deps installs it)")
    return args, binary, args.stand_in or os.path.join(os.path.dirname(binary), "stand_in_api")


def bench_env(workdir, api_port):
    """The server's settings: the stand-in on `api_port`, one client with TOKEN."""
    clients = os.path.join(workdir, "clients.json")
    with open(clients, "w") as f:
        json.dump({"clients": [{"name": "bench", "token_sha256": hashlib.sha256(TOKEN.encode()).hexdigest()}]}, f)
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KELVANE_API_TOKEN": "bench",
            "KELVANE_API_URL": "http://127.0.0.1:%d" % api_port, "KELVANE_CLIENTS_FILE": clients}


def start_server(binary, env):
    """`binary --listen` on a free loopback port, answering: (process, port)."""
    port = free_port()
    server = subprocess.Popen([binary, "--listen", "127.0.0.1:%d" % port], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, server)
    return server, port


def main():
    args, binary, stand_in = bench_arguments(lambda parser: parser.add_argument(
        "--idle-connections", type=int, default=1000))

    api = subprocess.Popen([stand_in], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    workdir = tempfile.mkdtemp(prefix="kelvane-http-bench-")
    server = None
    try:
        env = bench_env(workdir, int(api.stdout.readline()))
        server, port = start_server(binary, env)
        checked_call(port)
        idle = rss_kib(server.pid)
        with_idle, held = idle_connections_rss(port, server.pid, args.idle_connections)
        time.sleep(0.5)

        runs = {row: run_wrk(port, server.pid, *row, args.seconds) for row in WRK_ROWS}
        # Printed at once: the phases after it may fail on their own.
        print_tls(runs, tls_rows(binary, env, workdir, args.seconds), args.seconds)
        stdio_calls, stdio_seconds = stdio_cpu(binary, env, args.seconds)
        alternating = {row: alternating_cpu(port, server.pid, binary, env, *row, args.seconds)
                       for row in WRK_ROWS}
        checked_call(port)
        after = rss_kib(server.pid)
        peak = rss_kib(server.pid, "VmHWM")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        api.stdin.close()
        api.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)

    stdio_per_call = stdio_seconds / stdio_calls * 1e6
    print("kelvane-mcp --listen: 2026-07-28 tools/call of list_apps, wrk %d s per row" % args.seconds)
    print("  connections        calls/s   median ms   p99 ms   CPU us/call   / stdio's (target <= 1.3)   RSS MiB")
    for (c, pause), r in runs.items():
        per_call = r["cpu"] / r["calls"] * 1e6
        label = "%d" % c if pause is None else "%d, paused ~%d ms" % (c, pause)
        print("  %-16s  %8.0f  %10.3f  %7.3f  %12.1f  %8.2f  %26.1f" % (
            label, r["rate"], r["median"], r["p99"], per_call, per_call / stdio_per_call, r["rss"] / 1024))
    print("stdio: %d sequential calls, CPU %.1f us/call (%.2f s of CPU)" % (
        stdio_calls, stdio_per_call, stdio_seconds))
    print("CPU per call, stdio and wrk alternating in 1 s slices (%d of each per row):" % args.seconds)
    for (c, pause), (http, stdio) in alternating.items():
        label = "%d" % c if pause is None else "%d, paused ~%d ms" % (c, pause)
        print("  %-16s  HTTP %6.1f us, stdio %6.1f us, ratio %.2f  (target <= 1.3)" % (
            label, http, stdio, http / stdio))
    single = runs[(1, None)]["median"]
    print("p99 at 16 connections / median at 1: %.2f; with the pause %.2f  (target < 4)" % (
        runs[(16, None)]["p99"] / single, runs[(16, 10)]["p99"] / single))
    print("RSS: idle %.1f MiB; with %d idle connections %.1f MiB (target < 40; %d sockets open in the process);"
          " after the wrk runs and a last call %.1f MiB, peak %.1f MiB" % (
              idle / 1024, args.idle_connections, with_idle / 1024, held, after / 1024, peak / 1024))


if __name__ == "__main__":
    main()
