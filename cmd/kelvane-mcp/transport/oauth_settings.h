// What the HTTP mode is told about OAuth at start: the authorization server
// it trusts, the URL clients reach it by, and what an access token must
// carry. Read once with the other HTTP settings; an invalid value stops the
// program with one line that never shows a secret.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/config.h"
#include "protocol/caller.h"

namespace kelvane {

inline constexpr const char* kOAuthIssuerVariable = "KELVANE_OAUTH_ISSUER";
inline constexpr const char* kPublicURLVariable = "KELVANE_PUBLIC_URL";
inline constexpr const char* kOAuthAudiencesVariable = "KELVANE_OAUTH_AUDIENCES";
inline constexpr const char* kOAuthScopesVariable = "KELVANE_OAUTH_SCOPES";
inline constexpr const char* kOAuthTokenTypesVariable = "KELVANE_OAUTH_TOKEN_TYPES";
inline constexpr const char* kOAuthIntrospectionClientVariable = "KELVANE_OAUTH_INTROSPECTION_CLIENT";
inline constexpr const char* kOAuthIntrospectionSecretFileVariable = "KELVANE_OAUTH_INTROSPECTION_SECRET_FILE";

inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";

struct OAuthSettings {
  std::string issuer;                  // exactly as configured: tokens and metadata compare it byte for byte
  std::string publicURL;               // the canonical endpoint URL: the PRM resource and the first audience
  std::string publicPath;              // its path, "/mcp" behind no proxy
  std::string resourceMetadataURL;     // where the PRM document is, for every challenge
  std::vector<std::string> audiences;  // publicURL, then KELVANE_OAUTH_AUDIENCES in order
  std::array<std::string, kRights> scopes{"kelvane:read", "kelvane:write", "kelvane:admin"};  // by Right
  std::vector<std::string> tokenTypes{"at+jwt", "application/at+jwt"};
  // Both set or both empty: with them, a token that is no JWT is introspected.
  std::string introspectionClient;
  std::string introspectionSecret;

  const std::string& scope(Right right) const { return scopes[static_cast<std::size_t>(right)]; }
};

// Reads the variables above through `env` (unset and empty alike). nullopt
// when KELVANE_OAUTH_ISSUER is unset: OAuth is off, and every other OAuth
// variable must be unset too.
//   - the issuer and the public URL: absolute http(s) URLs, http only for a
//     loopback host, with no user, query or fragment; the public URL has a
//     path other than "/" and no trailing slash.
//   - audiences, token types: comma-separated lists of non-empty items.
//   - scopes: exactly three distinct names separated by spaces (read, write,
//     admin), each of the characters a scope may hold.
//   - the introspection client and secret file: both or neither; the file
//     holds the secret on its first line.
Result<std::optional<OAuthSettings>> readOAuthSettings(const EnvLookup& env);

// A value of a challenge's quoted attribute: scope names and URLs hold no
// quote or backslash, so none is escaped; anything else is refused at start.
bool isQuotableAttribute(std::string_view value);

}  // namespace kelvane
