#include "transport/discovery.h"

#include "base/ascii.h"
#include "base/json.h"
#include "protocol/rpc.h"

namespace kelvane {
namespace {

constexpr std::string_view kResourceName = "kelvane-mcp";
constexpr std::string_view kMetadataMethods = "GET, HEAD, OPTIONS";
// What a browser page sends to the endpoint beyond the simple headers.
constexpr std::string_view kRequestHeaders =
    "Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Last-Event-ID";
constexpr std::string_view kExposedHeaders = "WWW-Authenticate, Mcp-Session-Id";
constexpr int kRetryAfterSeconds = 5;

bool isMetadataPath(std::string_view path, const OAuthSettings& oauth) {
  if (!path.starts_with(kProtectedResourcePath)) return false;
  const std::string_view rest = path.substr(kProtectedResourcePath.size());
  return rest.empty() || rest == oauth.publicPath || rest == kEndpointPath;
}

DirectAnswer metadataAnswer(const RequestHead& head, const OAuthSettings& oauth) {
  DirectAnswer answer;
  answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (head.method == "GET" || head.method == "HEAD") {
    answer.status = 200;
    answer.body = protectedResourceMetadata(oauth);
  } else if (head.method == "OPTIONS") {
    answer.status = 204;
    answer.headers.emplace_back("Access-Control-Allow-Methods", kMetadataMethods);
    answer.headers.emplace_back("Access-Control-Allow-Headers", kRequestHeaders);
  } else {
    const HTTPRefusal refused{405, kInvalidRequest, "method not allowed: the metadata takes GET, HEAD or OPTIONS", {}};
    answer.status = refused.status;
    answer.headers.emplace_back("Allow", kMetadataMethods);
    answer.body = refusalBody(refused, {});
  }
  return answer;
}

// The origin's own headers come with every answer on the endpoint
// (corsHeaders).
DirectAnswer preflightAnswer() {
  DirectAnswer answer{204, {}, {}};
  answer.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  answer.headers.emplace_back("Access-Control-Allow-Headers", kRequestHeaders);
  return answer;
}

std::string quotedAttribute(std::string_view name, std::string_view value) {
  // The values were checked at start to need no escapes.
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

HTTPRefusal withChallenge(int status, std::string message, std::string challenge) {
  HTTPRefusal refusal{status, kInvalidRequest, std::move(message), {}};
  refusal.headers.emplace_back("WWW-Authenticate", std::move(challenge));
  return refusal;
}

}  // namespace

std::optional<DirectAnswer> answerBeforeChecks(const RequestHead& head, const HTTPSettings& settings) {
  if (!settings.oauth) return std::nullopt;
  const std::string_view path = requestPath(head);
  if (isMetadataPath(path, *settings.oauth)) return metadataAnswer(head, *settings.oauth);
  if (path == kEndpointPath && head.method == "OPTIONS" && listedOrigin(head, settings)) {
    return preflightAnswer();
  }
  return std::nullopt;
}

HeaderList corsHeaders(const RequestHead& head, const HTTPSettings& settings) {
  if (!settings.oauth || requestPath(head) != kEndpointPath) return {};
  const std::optional<std::string_view> origin = listedOrigin(head, settings);
  if (!origin) return {};
  return {{"Access-Control-Allow-Origin", std::string(*origin)},
          {"Access-Control-Expose-Headers", std::string(kExposedHeaders)},
          {"Vary", "Origin"}};
}

std::string protectedResourceMetadata(const OAuthSettings& oauth) {
  JSONArray servers;
  servers.push_back(JSONValue::text(oauth.issuer));
  JSONArray methods;
  methods.push_back(JSONValue::text("header"));
  // The scopes a client needs to begin; it asks for more when a call needs them.
  JSONArray scopes;
  scopes.push_back(JSONValue::text(oauth.scope(Right::Read)));
  JSONObject document;
  document.emplace("resource", JSONValue::text(oauth.publicURL));
  document.emplace("authorization_servers", JSONValue::array(std::move(servers)));
  document.emplace("scopes_supported", JSONValue::array(std::move(scopes)));
  document.emplace("bearer_methods_supported", JSONValue::array(std::move(methods)));
  document.emplace("resource_name", JSONValue::text(std::string(kResourceName)));
  return toJSON(JSONValue::object(std::move(document))) + "\n";
}

HTTPRefusal tokenChallenge(const OAuthSettings& oauth, bool presented) {
  std::string challenge = "Bearer " + quotedAttribute("resource_metadata", oauth.resourceMetadataURL) + ", " +
                          quotedAttribute("scope", oauth.scope(Right::Read));
  // No error attribute when no credentials came (RFC 6750 section 3.1).
  if (presented) challenge += ", " + quotedAttribute("error", "invalid_token");
  return withChallenge(401, unauthorized().message, std::move(challenge));
}

HTTPRefusal scopeChallenge(const OAuthSettings& oauth, Right needed, std::string_view held) {
  std::string scope = oauth.scope(needed);
  if (!held.empty()) scope += " " + std::string(held);
  return withChallenge(403, "insufficient scope: the call needs " + oauth.scope(needed),
                       "Bearer " + quotedAttribute("error", "insufficient_scope") + ", " +
                           quotedAttribute("scope", scope) + ", " +
                           quotedAttribute("resource_metadata", oauth.resourceMetadataURL));
}

HTTPRefusal keysUnavailable() {
  HTTPRefusal refusal{503, kInvalidRequest, "the authorization server's keys cannot be had now: try again later", {}};
  refusal.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  return refusal;
}

}  // namespace kelvane
