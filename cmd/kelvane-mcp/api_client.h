// The control API client: one authenticated HTTP request per call, with the
// reply body re-indented when it is JSON and trimmed when it is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace kelvane {

// Configuration, written once at start-up and only read afterwards.
extern std::string apiURL;    // base URL; every path is appended to it as written
extern std::string apiToken;  // bearer token; never empty once the loop runs

// The read limit on a reply body, counted after decompression.
inline constexpr std::size_t kMaxReplyBytes = 4u * 1024 * 1024;

// The outcome of one call. When `error` is set, `text` is empty and `status`
// is the status of a response whose body failed to arrive, else 0.
struct ApiResult {
  std::string text;
  long status = 0;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

// Sends `method` to apiURL + `path` with the bearer token and `body` (none
// when null) written compactly, follows redirects, and returns within the
// 60-second deadline. Never throws and never writes anything itself.
ApiResult callAPI(std::string_view method, std::string_view path, const JsonValue* body);

// The text shown for a reply body that was read whole: its re-indentation
// when it is valid JSON (and fits), else the body trimmed of white space.
std::string replyText(std::string_view body);

}  // namespace kelvane
