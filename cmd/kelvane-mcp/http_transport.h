// The Streamable HTTP transport: one endpoint, /mcp, that serves many
// clients of both protocol eras on the one event loop, without sessions, so
// that any number of copies can stand behind a load balancer.
#pragma once

#include <string_view>

#include "stdio_transport.h"

namespace kelvane {

// How long a request's head and body may take to arrive, how long an idle
// keep-alive connection stays open, and how many connections are open at
// once (more wait in the listen queue).
inline constexpr int kRequestArrivalSeconds = 10;
inline constexpr int kIdleConnectionSeconds = 60;
inline constexpr std::size_t kMaxOpenConnections = 1024;
// A request head longer than this is refused with 431.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;

// Checks the settings, then serves HTTP on `listenArgument` until SIGTERM or
// SIGINT: the listening sockets close at once, every call in flight is
// answered, and the program exits 0. Returns the exit status (1 for a
// setting that stops it at start).
int runHTTPServer(const StartSettings& settings, std::string_view listenArgument);

}  // namespace kelvane
