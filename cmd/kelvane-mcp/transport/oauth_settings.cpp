#include "transport/oauth_settings.h"

#include <utility>

#include "base/ascii.h"
#include "base/diagnostic.h"
#include "client/url.h"
#include "transport/http_settings.h"

namespace kelvane {
namespace {

constexpr std::size_t kMaxSecretFileBytes = 4096;

Status invalid(std::string message) { return Status::invalidSetting(std::move(message)); }

std::string named(const char* variable, std::string_view value) { return std::string(variable) + "=" + quoted(value); }

// An absolute http(s) URL that names its server alone: http only where the
// traffic cannot leave the machine.
Result<URL> parseServerURL(const char* variable, std::string_view text) {
  Result<URL> url = parseURL(text);
  const std::string what = named(variable, text);
  if (!url.ok() || url.value().host.empty()) return invalid(what + " is not an absolute URL");
  const URL& parsed = url.value();
  if (parsed.scheme != "https" && parsed.scheme != "http") return invalid(what + " is not an https URL");
  if (parsed.scheme == "http" &&
      !isLoopbackAuthority(parsed.port.empty() ? parsed.host : parsed.host + ":" + parsed.port)) {
    return invalid(what + " is http for a host that is not loopback: use https");
  }
  if (parsed.hasUser || parsed.hasQuery || parsed.hasFragment) {
    return invalid(what + " holds user information, a query or a fragment");
  }
  if (!isQuotableAttribute(text)) return invalid(what + " holds a quote, a backslash or a blank");
  return url;
}

Result<std::vector<std::string>> parseList(const char* variable, std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (std::string_view item : splitCommaList(text)) {
    if (item.empty()) return invalid(named(variable, text) + " holds an empty item");
    items.emplace_back(item);
  }
  return items;
}

// RFC 6749 scope-token characters, less the quote and backslash.
bool isScopeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

Result<std::array<std::string, kRights>> parseScopes(std::string_view text) {
  std::array<std::string, kRights> scopes;
  std::size_t count = 0;
  std::size_t at = 0;
  const std::string what = named(kOAuthScopesVariable, text) + " is not three distinct scope names (read write admin)";
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::string_view name =
        text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    if (!isScopeName(name) || count == kRights) return invalid(what);
    for (std::size_t i = 0; i < count; ++i) {
      if (scopes[i] == name) return invalid(what);
    }
    scopes[count++] = std::string(name);
    if (space == std::string_view::npos) break;
    at = space + 1;
    if (at == text.size()) return invalid(what);
  }
  if (count != kRights) return invalid(what);
  return scopes;
}

constexpr const char* kOAuthOnlyVariables[] = {
    kPublicURLVariable,       kOAuthAudiencesVariable,           kOAuthScopesVariable,
    kOAuthTokenTypesVariable, kOAuthIntrospectionClientVariable, kOAuthIntrospectionSecretFileVariable,
};

}  // namespace

bool isQuotableAttribute(std::string_view value) {
  for (char c : value) {
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

Result<std::optional<OAuthSettings>> readOAuthSettings(const EnvLookup& env) {
  const std::string issuer = env(kOAuthIssuerVariable);
  if (issuer.empty()) {
    for (const char* variable : kOAuthOnlyVariables) {
      if (!env(variable).empty())
        return invalid(std::string(variable) + " is set but " + kOAuthIssuerVariable + " is not");
    }
    return std::optional<OAuthSettings>();
  }
  OAuthSettings settings;
  if (Result<URL> url = parseServerURL(kOAuthIssuerVariable, issuer); !url.ok()) return url.status();
  settings.issuer = issuer;

  const std::string publicURL = env(kPublicURLVariable);
  if (publicURL.empty()) return invalid(std::string(kPublicURLVariable) + " is required with " + kOAuthIssuerVariable);
  Result<URL> endpoint = parseServerURL(kPublicURLVariable, publicURL);
  if (!endpoint.ok()) return endpoint.status();
  const std::string& path = endpoint.value().path;
  if (path.empty() || path == "/" || path.ends_with('/')) {
    return invalid(named(kPublicURLVariable, publicURL) +
                   " is not the endpoint's URL with its path (…/mcp), no trailing slash");
  }
  // Clients compare the resource with the URL they used: the scheme and the
  // host in the canonical lower case, the rest as configured.
  URL canonical = endpoint.value();
  canonical.host = asciiLower(canonical.host);
  settings.publicURL = canonical.str();
  settings.publicPath = path;
  URL metadata = canonical;
  metadata.path = std::string(kProtectedResourcePath) + path;
  settings.resourceMetadataURL = metadata.str();
  settings.audiences.push_back(settings.publicURL);

  Result<std::vector<std::string>> audiences = parseList(kOAuthAudiencesVariable, env(kOAuthAudiencesVariable));
  if (!audiences.ok()) return audiences.status();
  for (std::string& audience : audiences.value()) settings.audiences.push_back(std::move(audience));

  if (const std::string scopes = env(kOAuthScopesVariable); !scopes.empty()) {
    Result<std::array<std::string, kRights>> parsed = parseScopes(scopes);
    if (!parsed.ok()) return parsed.status();
    settings.scopes = std::move(parsed.value());
  }
  if (const std::string types = env(kOAuthTokenTypesVariable); !types.empty()) {
    Result<std::vector<std::string>> parsed = parseList(kOAuthTokenTypesVariable, types);
    if (!parsed.ok()) return parsed.status();
    settings.tokenTypes = std::move(parsed.value());
  }

  settings.introspectionClient = env(kOAuthIntrospectionClientVariable);
  const std::string secretFile = env(kOAuthIntrospectionSecretFileVariable);
  if (settings.introspectionClient.empty() != secretFile.empty()) {
    return invalid(std::string(kOAuthIntrospectionClientVariable) + " and " + kOAuthIntrospectionSecretFileVariable +
                   " go together: set both or neither");
  }
  if (!secretFile.empty()) {
    Result<std::string> text = readSettingFile(kOAuthIntrospectionSecretFileVariable, secretFile, kMaxSecretFileBytes);
    if (!text.ok()) return text.status();
    settings.introspectionSecret = std::string(firstLine(text.value()));
    if (settings.introspectionSecret.empty()) {
      return invalid(std::string(kOAuthIntrospectionSecretFileVariable) + " " + quoted(secretFile) +
                     " holds no secret on its first line");
    }
  }
  return std::optional<OAuthSettings>(std::move(settings));
}

}  // namespace kelvane
