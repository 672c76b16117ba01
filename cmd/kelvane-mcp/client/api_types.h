// What a control API call is made of, as values: the request to send, the
// reply that came back, how the call ends, and the port calls are started
// through. Free of curl and of the loop, so that the code that shapes
// requests and reads replies needs neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kelvane {

// The read limit on a reply body, counted after decompression.
inline constexpr std::size_t kMaxReplyBytes = 4u * 1024 * 1024;

// One request: the method, the path (may carry a query) appended to the base
// URL as written, and the body written compactly.
struct APIRequest {
  std::string method;
  std::string path;
  std::optional<JSONValue> body;  // none: the request carries no body at all
  // More request headers (trace context), sent on every hop; none by default,
  // so that a call without them is sent as it always was.
  std::vector<std::pair<std::string, std::string>> headers;
  // false: the control API's token is not sent (a request to another
  // server, such as an authorization server's).
  bool withToken = true;
  // Sent as it stands in place of `body`, when set; its type goes in
  // `headers`.
  std::optional<std::string> rawBody = std::nullopt;
};

// What came back.
struct APIReply {
  long status = 0;           // of the final response; 0 when none arrived
  std::string body;          // the body as received, at most kMaxReplyBytes
  bool cut = false;          // the body went past kMaxReplyBytes and was cut there
  std::string cacheControl;  // the final response's Cache-Control values
};

// How a call ends: OK with the final response's status and body in the
// reply (every status counts as success), or the Status that says why not:
// a URL error or a client error (status 0), or a read error (the response's
// status, no body).
using CallDone = std::function<void(Status)>;
using CallId = std::uint64_t;

// Starts and cancels requests: the API client in the program (ClientPort,
// client/api_client.h), stand-ins in tests. `done` runs from the loop, never
// from inside start().
class APIPort {
 public:
  virtual CallId start(const APIRequest& request, APIReply& reply, CallDone done) = 0;
  virtual void cancel(CallId id) = 0;

 protected:
  ~APIPort() = default;
};

}  // namespace kelvane
