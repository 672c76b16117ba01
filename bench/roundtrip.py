#!/usr/bin/env python3
"""Measures tools/call round trips through the program against a loopback
control API stand-in that answers at once.

    /usr/bin/python3 bench/roundtrip.py [build/kelvane-mcp] [--calls N] [--reply-kib K]

Prints calls per second, the median and 99th percentile latency, and how many
connections the stand-in accepted (1 means every call reused the first).
The figures include the stand-in's own Python overhead.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from fakeapi import FakeApi, Reply  # noqa: E402
from mcp_session import McpSession  # noqa: E402


def reply_body(kib):
    item = '{"name":"app-%04d","status":"running","services":["postgres"]},'
    items = []
    size = 0
    n = 0
    while size < kib * 1024:
        piece = item % n
        items.append(piece)
        size += len(piece)
        n += 1
    return "[" + "".join(items).rstrip(",") + "]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "kelvane-mcp"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--reply-kib", type=int, default=1)
    args = parser.parse_args()
    os.environ["KELVANE_MCP_BIN"] = os.path.abspath(args.binary)

    body = reply_body(args.reply_kib)
    with FakeApi(default=Reply(200, body)) as api:
        session = McpSession(api_url=api.url, token="bench")
        try:
            session.call("list_apps")  # warm up: connect once
            latencies = []
            started = time.perf_counter()
            for _ in range(args.calls):
                t0 = time.perf_counter()
                text, is_error = session.call("list_apps", timeout=70)
                latencies.append(time.perf_counter() - t0)
                assert not is_error, text
            elapsed = time.perf_counter() - started
        finally:
            session.close()
        latencies.sort()
        print("calls: %d, reply: %d bytes" % (args.calls, len(body)))
        print("calls/s: %.0f" % (args.calls / elapsed))
        print("latency median: %.3f ms, p99: %.3f ms" % (
            statistics.median(latencies) * 1e3, latencies[int(len(latencies) * 0.99) - 1] * 1e3))
        print("connections accepted: %d" % api.connections)


if __name__ == "__main__":
    main()
