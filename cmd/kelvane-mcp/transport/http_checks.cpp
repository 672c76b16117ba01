#include "transport/http_checks.h"

#include <array>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/text.h"
#include "protocol/modern.h"
#include "protocol/reply.h"
#include "protocol/rpc.h"

namespace kelvane {
namespace {

// ---- Headers ------------------------------------------------------------------

// A header that must come at most once. Repeated, it is no value: two
// Origins or two tokens cannot both be the one that is checked.
struct SingleHeader {
  enum class Presence { Absent, Once, Repeated } presence = Presence::Absent;
  std::string_view value;  // when Once
};

SingleHeader singleHeader(const RequestHead& head, std::string_view name) {
  SingleHeader found;
  for (const HTTPHeader& header : head.headers) {
    if (!asciiCaseEqual(header.name, name)) continue;
    if (found.presence != SingleHeader::Presence::Absent) return {SingleHeader::Presence::Repeated, {}};
    found = {SingleHeader::Presence::Once, header.value};
  }
  return found;
}

constexpr std::string_view kBlanks = " \t";

// The media type or range of one Content-Type value or Accept item, without
// its parameters.
std::string_view mediaType(std::string_view value) { return trimBytes(value.substr(0, value.find(';')), kBlanks); }

// The token of an Authorization value "Bearer <token>", the scheme in any case.
std::optional<std::string_view> bearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !asciiCaseEqual(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = trimBytes(value.substr(kScheme.size()), kBlanks);
  if (token.empty()) return std::nullopt;
  // A control byte is in no token: "tok\0junk" is not the token "tok" that a
  // reader stopping at the NUL would see.
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return token;
}

// ---- The checks of the head ---------------------------------------------------

struct HeadContext {
  const RequestHead& head;
  const HTTPSettings& settings;
  std::string_view path;
};

// A page served by this endpoint's own origin on a loopback name: a
// rebinding attack cannot send such a Host, as the attacker's name is in it.
bool isOwnLoopbackOrigin(const HeadContext& request, std::string_view origin) {
  const SingleHeader host = singleHeader(request.head, "Host");
  if (host.presence != SingleHeader::Presence::Once || !isLoopbackAuthority(host.value)) return false;
  const std::string_view scheme = request.settings.tlsCert.empty() ? "http://" : "https://";
  return origin.starts_with(scheme) && asciiCaseEqual(origin.substr(scheme.size()), host.value);
}

bool originAllowed(HeadContext& request) {
  const SingleHeader origin = singleHeader(request.head, "Origin");
  if (origin.presence == SingleHeader::Presence::Absent) return true;  // not a browser's request
  if (origin.presence == SingleHeader::Presence::Repeated) return false;
  return listedOrigin(request.head, request.settings) || isOwnLoopbackOrigin(request, origin.value);
}

bool pathIsEndpoint(HeadContext& request) { return request.path == kEndpointPath; }

bool methodIsPost(HeadContext& request) { return request.head.method == "POST"; }

bool bodyFits(HeadContext& request) { return request.head.bodyBytes <= kMaxBodyBytes; }

bool contentTypeIsJSON(HeadContext& request) {
  const SingleHeader type = singleHeader(request.head, "Content-Type");
  return type.presence == SingleHeader::Presence::Once && asciiCaseEqual(mediaType(type.value), "application/json");
}

constexpr std::string_view kRangesAllowingJSON[] = {"application/json", "application/*", "*/*"};

// Every Accept line is one more piece of the same list.
bool acceptsJSON(HeadContext& request) {
  bool present = false;
  for (const HTTPHeader& header : request.head.headers) {
    if (!asciiCaseEqual(header.name, "Accept")) continue;
    present = true;
    for (const std::string_view item : splitCommaList(header.value)) {
      const std::string_view range = mediaType(item);
      for (std::string_view allowing : kRangesAllowingJSON) {
        if (asciiCaseEqual(range, allowing)) return true;
      }
    }
  }
  return !present;
}

struct RefusalRow {
  int status;
  std::string_view message;
  std::string_view header;  // with its value, when the status needs one
  std::string_view headerValue;
};

struct HeadCheck {
  bool (*passes)(HeadContext& request);
  RefusalRow refusal;
};

// In the order they are made: the first that fails answers the request.
// Who is asking is decided between the two tables.
constexpr HeadCheck kRoutingChecks[] = {
    {originAllowed, {403, "origin not allowed", {}, {}}},
    {pathIsEndpoint, {404, "not found: the MCP endpoint is /mcp", {}, {}}},
    {methodIsPost, {405, "method not allowed: /mcp takes POST", "Allow", "POST"}},
};
constexpr RefusalRow kUnauthorized{401, "missing or unknown bearer token", "WWW-Authenticate", "Bearer"};
constexpr HeadCheck kContentChecks[] = {
    {bodyFits, {413, "request body exceeds 1048576 bytes", {}, {}}},
    {contentTypeIsJSON, {415, "Content-Type is not application/json", {}, {}}},
    {acceptsJSON, {406, "Accept does not allow application/json", {}, {}}},
};

constexpr RefusalRow kHealthMethodRefused{405, "method not allowed: /healthz takes GET or HEAD", "Allow", "GET, HEAD"};
constexpr RefusalRow kReadyMethodRefused{405, "method not allowed: /readyz takes GET or HEAD", "Allow", "GET, HEAD"};

HTTPRefusal refusalOf(const RefusalRow& row, std::int64_t code) {
  HTTPRefusal refusal{row.status, code, std::string(row.message), {}};
  if (!row.header.empty()) refusal.headers.emplace_back(row.header, row.headerValue);
  return refusal;
}

// ---- The era's headers --------------------------------------------------------

bool always(const BodyClaims&) { return true; }
bool onToolsCall(const BodyClaims& body) { return body.method == "tools/call"; }

std::optional<std::string_view> bodyVersion(const BodyClaims& body) { return body.protocolVersion; }
std::optional<std::string_view> bodyMethod(const BodyClaims& body) { return body.method; }
std::optional<std::string_view> bodyToolName(const BodyClaims& body) { return body.toolName; }

struct ClaimedHeader {
  std::string_view name;
  bool (*required)(const BodyClaims& body);
  std::optional<std::string_view> (*expected)(const BodyClaims& body);  // nullopt: no value can agree
};

// A modern request's headers, each compared with the body, in this order.
constexpr ClaimedHeader kModernHeaders[] = {
    {"MCP-Protocol-Version", always, bodyVersion},
    {"Mcp-Method", always, bodyMethod},
    {"Mcp-Name", onToolsCall, bodyToolName},
};

// True when the header comes once, decodes and equals `expected`.
bool headerCarries(const RequestHead& head, std::string_view name, std::optional<std::string_view> expected) {
  const SingleHeader header = singleHeader(head, name);
  if (header.presence != SingleHeader::Presence::Once || !expected) return false;
  const std::optional<std::string> value = decodeHeaderValue(header.value);
  return value && *value == *expected;
}

constexpr int kBadRequest = 400;

}  // namespace

std::string_view requestPath(const RequestHead& head) { return head.target.substr(0, head.target.find('?')); }

std::optional<std::string_view> listedOrigin(const RequestHead& head, const HTTPSettings& settings) {
  const SingleHeader origin = singleHeader(head, "Origin");
  if (origin.presence != SingleHeader::Presence::Once) return std::nullopt;
  for (const std::string& allowed : settings.allowedOrigins) {
    if (allowed == origin.value) return origin.value;
  }
  return std::nullopt;
}

HeadDecision checkHead(const RequestHead& head, const HTTPSettings& settings) {
  const std::string_view path = requestPath(head);
  if (path == kHealthPath) {
    if (head.method == "GET" || head.method == "HEAD") return HealthCheck{};
    return refusalOf(kHealthMethodRefused, kInvalidRequest);
  }
  if (path == kReadyPath) {
    if (head.method == "GET" || head.method == "HEAD") return ReadyCheck{};
    return refusalOf(kReadyMethodRefused, kInvalidRequest);
  }
  HeadContext request{head, settings, path};
  for (const HeadCheck& check : kRoutingChecks) {
    if (!check.passes(request)) return refusalOf(check.refusal, kInvalidRequest);
  }
  return ForEndpoint{};
}

std::optional<std::string_view> presentedToken(const RequestHead& head) {
  const SingleHeader authorization = singleHeader(head, "Authorization");
  if (authorization.presence != SingleHeader::Presence::Once) return std::nullopt;
  return bearerToken(authorization.value);
}

HTTPRefusal unauthorized() { return refusalOf(kUnauthorized, kInvalidRequest); }

std::optional<HTTPRefusal> checkContent(const RequestHead& head, const HTTPSettings& settings) {
  HeadContext request{head, settings, head.target};
  for (const HeadCheck& check : kContentChecks) {
    if (!check.passes(request)) return refusalOf(check.refusal, kInvalidRequest);
  }
  return std::nullopt;
}

std::optional<HTTPRefusal> checkEraHeaders(const RequestHead& head, const BodyClaims& body) {
  if (!body.modern) {
    const SingleHeader header = singleHeader(head, "MCP-Protocol-Version");
    if (header.presence == SingleHeader::Presence::Absent) return std::nullopt;
    const std::optional<std::string> version =
        header.presence == SingleHeader::Presence::Once ? decodeHeaderValue(header.value) : std::nullopt;
    // A revision whose requests carry their claim in the body: this body is
    // such a request that left the claim out, not a legacy one.
    if (version && isModernEraVersion(*version)) {
      RPCError missing = missingModernClaim();
      return HTTPRefusal{kBadRequest, missing.code, std::move(missing.message), {}};
    }
    if (version && (*version == kLegacyProtocolVersion || *version == kLaterLegacyProtocolVersion)) {
      return std::nullopt;
    }
    return HTTPRefusal{
        kBadRequest, kInvalidRequest, "MCP-Protocol-Version header is not " + std::string(kLegacyProtocolVersion), {}};
  }
  for (const ClaimedHeader& claimed : kModernHeaders) {
    if (!claimed.required(body) || headerCarries(head, claimed.name, claimed.expected(body))) continue;
    return HTTPRefusal{
        kBadRequest, kHeaderMismatch, std::string(claimed.name) + " header is missing or differs from the body", {}};
  }
  return std::nullopt;
}

std::optional<std::string> decodeHeaderValue(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  if (value.size() >= kOpen.size() + kClose.size() && value.starts_with(kOpen) && value.ends_with(kClose)) {
    return decodePaddedBase64(value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size()));
  }
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return std::nullopt;
  }
  return std::string(value);
}

std::string refusalBody(const HTTPRefusal& refusal, const RawJSON& id) {
  std::string body;
  writeReply(body, id, RPCError{refusal.code, refusal.message, std::nullopt});
  return body;
}

}  // namespace kelvane
