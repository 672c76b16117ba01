// Which proxy, if any, carries a request to the control API.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "url.h"

namespace kelvane {

// Reads one environment variable; returns empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The proxy URL for `target`, or empty for a direct connection.
// HTTP_PROXY serves http URLs and HTTPS_PROXY https URLs, each taken in upper
// case when set and not empty, else in lower case; NO_PROXY (likewise) lists
// hosts that bypass the proxy; a loopback host is never proxied.
std::string chooseProxy(const Url& target, const EnvLookup& env);

// The process environment, for chooseProxy.
std::string processEnv(const char* name);

}  // namespace kelvane
