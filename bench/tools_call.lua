-- wrk script of bench/http_bench.py: every request POSTs the same body,
-- a 2026-07-28 tools/call of list_apps, with the headers that era requires
-- over HTTP. The body and the bearer token come from the environment.
wrk.method = "POST"
wrk.body = os.getenv("KELVANE_BENCH_BODY")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("KELVANE_BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "list_apps"

-- With KELVANE_BENCH_PAUSE_MS, each connection pauses before each call, a
-- random time from 0 to twice that, so that the clients offer a load the
-- server keeps up with and do not all call at the same moment; wrk times a
-- call from its writing, after the pause.
local pause = tonumber(os.getenv("KELVANE_BENCH_PAUSE_MS") or "")
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init()
  math.randomseed(seed)
end

if pause then
  function delay()
    return math.random(0, 2 * pause)
  end
end
