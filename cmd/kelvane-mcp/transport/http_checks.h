// What the HTTP endpoint refuses before a request reaches the MCP methods:
// first the request head (path, method, Origin, token, body size, media
// types), then, once the body is decoded, whether the headers of the
// protocol era agree with it. Pure functions over the parts of a request;
// the transport reads the request and writes the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "transport/http_settings.h"

namespace kelvane {

inline constexpr std::string_view kEndpointPath = "/mcp";
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";
// A longer body is refused with 413; exactly this many bytes pass.
inline constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;
// The version a legacy request names in MCP-Protocol-Version, the one its
// initialize agreed on.
inline constexpr std::string_view kLegacyProtocolVersion = "2025-06-18";
// 2025-11-25 clients keep naming their own revision, on initialize and
// after it, though the answer names 2025-06-18; a sessionless server cannot
// tell what was agreed, and serves them as 2025-06-18 all the same.
inline constexpr std::string_view kLaterLegacyProtocolVersion = "2025-11-25";

struct HTTPHeader {
  std::string_view name;  // any case: names compare without regard to ASCII case
  std::string_view value;
};

// One request as the transport read it, before its body is decoded.
struct RequestHead {
  std::string_view method;  // as sent; methods are case-sensitive ("post" is not POST)
  std::string_view target;  // the request target: the path and any query ("/mcp?x=1")
  std::vector<HTTPHeader> headers;
  // The body's length; anything over kMaxBodyBytes when the transport
  // stopped reading a longer one.
  std::uint64_t bodyBytes = 0;
};

// A refusal: the status, the extra headers it needs (Allow on 405,
// WWW-Authenticate on 401), and the JSON-RPC error that is its body.
struct HTTPRefusal {
  int status = 0;
  std::int64_t code = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const HTTPRefusal&) const = default;
};

// GET or HEAD on /healthz: answer 200 with "ok\n" as text/plain, whatever
// the Origin and the token (no body to HEAD).
struct HealthCheck {};

// GET or HEAD on /readyz: answer 200 or 503 from whether the control API
// answers, whatever the Origin and the token.
struct ReadyCheck {};

// A POST to /mcp that passed the checks made before the caller is known.
struct ForEndpoint {};

using HeadDecision = std::variant<HTTPRefusal, HealthCheck, ReadyCheck, ForEndpoint>;

// A request's head is checked in this order; the first check that fails
// decides. checkHead() makes checks 0 to 3, an Authenticator check 4, and
// checkContent() checks 5 to 7:
//   0. path /healthz: GET or HEAD is a HealthCheck, any other method 405
//      (Allow: GET, HEAD); nothing else is checked for this path. Likewise
//      /readyz and a ReadyCheck.
//   1. Origin present and not one of the allowed origins: 403.
//   2. path other than /mcp: 404. The path is the target up to any '?': a
//      query string is allowed and ignored.
//   3. method other than POST: 405 (Allow: POST).
//   4. no Authorization "Bearer <token>" (scheme in any case) whose token is
//      a client's: 401 (WWW-Authenticate: Bearer).
//   5. body longer than kMaxBodyBytes: 413.
//   6. Content-Type not application/json (type in any case, parameters
//      allowed): 415.
//   7. Accept present and allowing none of application/json, application/*
//      and */* (parameters, q included, ignored): 406.
// Every refusal's code is -32600. A header that these checks read and that
// comes more than once counts as failing its check, except Accept, whose
// lines are one list.
HeadDecision checkHead(const RequestHead& head, const HTTPSettings& settings);
std::optional<HTTPRefusal> checkContent(const RequestHead& head, const HTTPSettings& settings);

// The token of the one Authorization header "Bearer <token>" (the scheme in
// any case); nullopt when there is none, or more than one header.
std::optional<std::string_view> presentedToken(const RequestHead& head);

// The path of the request target, without its query.
std::string_view requestPath(const RequestHead& head);

// The Origin header when it comes once and KELVANE_ALLOWED_ORIGINS lists it.
std::optional<std::string_view> listedOrigin(const RequestHead& head, const HTTPSettings& settings);

// The refusal of check 4.
HTTPRefusal unauthorized();

// What the headers of the era are compared with in a decoded body.
struct BodyClaims {
  // params._meta holds "io.modelcontextprotocol/protocolVersion": a
  // 2026-07-28 request; else a legacy one.
  bool modern = false;
  std::optional<std::string> protocolVersion;  // that member's value when it is a string
  std::string method;                          // the body's method
  std::optional<std::string> toolName;         // params.name when it is a string
};

// Whether the headers agree with the body, in this order:
//   modern: MCP-Protocol-Version present and equal to the body's version,
//     Mcp-Method present and equal to the body's method, and on tools/call
//     Mcp-Name present and equal to params.name; else 400 with -32020 naming
//     the first header that fails. A modern body that is a notification is
//     held to the same rules.
//   no claim in the body, MCP-Protocol-Version naming 2026-07-28 or a later
//     revision: 400 with -32602 naming the missing key.
//   legacy: MCP-Protocol-Version absent, 2025-06-18 or 2025-11-25; else 400
//     with -32600.
// Values are decoded by decodeHeaderValue first; one that does not decode,
// or a header that comes more than once, is a mismatch. nullopt: agreed.
std::optional<HTTPRefusal> checkEraHeaders(const RequestHead& head, const BodyClaims& body);

// The text a header value carries: a value of printable ASCII (space
// included) as it stands, or the UTF-8 bytes that a sentinel
// "=?base64?<canonical standard Base64 with padding>?=" holds (the markers in
// lower case). nullopt for a sentinel that is not canonical Base64 and for a
// plain value with other bytes.
std::optional<std::string> decodeHeaderValue(std::string_view value);

// The refusal's JSON-RPC error carrying `id` (null when empty, as when the
// body was not read or has no id), written by the program's one reply
// writer: {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"} and a line
// feed.
std::string refusalBody(const HTTPRefusal& refusal, const RawJSON& id);

}  // namespace kelvane
