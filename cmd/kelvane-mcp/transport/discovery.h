// What a client that speaks OAuth reads before it has a token, and the
// challenges it is answered with: the Protected Resource Metadata (RFC 9728)
// at its well-known paths, the CORS preflight of a browser, and the
// WWW-Authenticate values of 401 and 403. Pure functions over a request
// head and the settings; all of them answer nothing while OAuth is off, so
// that the bytes of a server without it stay as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http_checks.h"
#include "transport/http_settings.h"
#include "transport/oauth_settings.h"

namespace kelvane {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An answer made before any check of the head, with no caller.
struct DirectAnswer {
  int status = 0;
  HeaderList headers;
  std::string body;  // JSON, or empty
};

// With OAuth on:
//   - the PRM paths (kProtectedResourcePath alone, followed by the public
//     URL's path, or by /mcp): GET and HEAD get the document, OPTIONS 204,
//     any other method 405 with Allow; all with Access-Control-Allow-Origin *
//     and whatever the token or Origin.
//   - OPTIONS /mcp from an origin of KELVANE_ALLOWED_ORIGINS: the preflight's
//     204, to which the server adds corsHeaders() as to every answer there.
// nullopt for every other request, and for every request with OAuth off.
std::optional<DirectAnswer> answerBeforeChecks(const RequestHead& head, const HTTPSettings& settings);

// The headers every answer on /mcp to an allowed browser origin carries
// with OAuth on, so that its page can read the challenge and the session.
HeaderList corsHeaders(const RequestHead& head, const HTTPSettings& settings);

// The PRM document's body.
std::string protectedResourceMetadata(const OAuthSettings& oauth);

// 401: no token (`presented` false) or a token refused. The body is the
// static tokens' refusal; only the challenge differs.
HTTPRefusal tokenChallenge(const OAuthSettings& oauth, bool presented);

// 403: a valid token whose scopes do not reach `needed`; `held` lists the
// token's own scopes of the three, space-separated (maybe empty).
HTTPRefusal scopeChallenge(const OAuthSettings& oauth, Right needed, std::string_view held);

// 503: a key is needed and none could be had in time; the client tries
// again later with the same token instead of authorizing anew.
HTTPRefusal keysUnavailable();

}  // namespace kelvane
