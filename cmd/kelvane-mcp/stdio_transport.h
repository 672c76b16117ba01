// The stdio transport: JSON-RPC messages one per line on standard input,
// replies one per line on standard output, all on one event loop.
#pragma once

#include "call_scheduler.h"
#include "config.h"
#include "tool_access.h"

namespace kelvane {

// Checks the token and the settings, then serves `inFd` and `outFd` until
// input ends (or SIGTERM or SIGINT comes) and every call read before has
// been answered. Returns the process exit status: 0, or 1 for a missing
// setting or an over-long input line.
int runServer(const Config& config, const ToolAccessSettings& access, const MaxCallsSetting& maxCalls, int inFd,
              int outFd);

}  // namespace kelvane
