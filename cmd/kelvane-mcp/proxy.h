// Which proxy, if any, carries a request to the control API.
#pragma once

#include <string>

#include "config.h"
#include "url.h"

namespace kelvane {

// The proxy URL for `target`, or empty for a direct connection.
// HTTP_PROXY serves http URLs and HTTPS_PROXY https URLs, each taken in upper
// case when set and not empty, else in lower case; NO_PROXY (likewise) lists
// hosts that bypass the proxy; a loopback host is never proxied.
std::string chooseProxy(const URL& target, const EnvLookup& env);

}  // namespace kelvane
