// What the HTTP listeners (the MCP endpoint on its own connections, the
// metrics on libevent's evhttp) do alike.
#pragma once

#include <cstdint>

struct evhttp;

namespace kelvane {

// Lets every method reach the request callback, which answers what it does
// not serve itself, rather than libevent with its own 405 or 501.
void passEveryMethod(evhttp* http);

// The port a listening socket is bound to; 0 when it cannot be read.
std::uint16_t boundPort(int fd);

}  // namespace kelvane
