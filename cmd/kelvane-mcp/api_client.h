// The control API client: one authenticated HTTP request per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config.h"
#include "json.h"
#include "status.h"

namespace kelvane {

// The read limit on a reply body, counted after decompression.
inline constexpr std::size_t kMaxReplyBytes = 4u * 1024 * 1024;

// One request: the method, the path (may carry a query) appended to the base
// URL as written, and the body written compactly.
struct APIRequest {
  std::string method;
  std::string path;
  std::optional<JSONValue> body;  // none: the request carries no body at all
};

// What came back. One reply lives for the whole session and each call
// clears it, so the buffer of a large body is allocated once, not per call.
struct APIReply {
  long status = 0;   // of the final response; 0 when none arrived
  std::string body;  // the body as received, at most kMaxReplyBytes
};

// Sends `request` to config.apiURL + path with the bearer token, follows
// redirects, and returns within the exchange limit. On success `reply` holds
// the final response's status and body (every status counts as success).
// Otherwise the body is empty and the Status says why: a URL error or a
// client error (status 0), or a read error (the response's status). Never
// throws and never writes anything itself.
Status callAPI(const Config& config, const APIRequest& request, APIReply& reply);

// Sets up the HTTP library and the process-wide connection pool, as the
// library asks to be done once at program start rather than inside the
// first call. A failure here is not reported: every call then fails with a
// client error.
void prepareAPIClient();

}  // namespace kelvane
