// The second way into the HTTP mode: an OAuth access token from the
// authorization server the operator trusts. A token that is a static
// client's is that client; any other is handed to the verifier, and the
// identity it proves becomes the caller, limited by the token's scopes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/message.h"
#include "transport/http_auth.h"
#include "transport/jwt.h"

namespace kelvane {

struct TokenVerdict {
  enum class Kind {
    Valid,
    Refused,      // invalid, expired, not for this server: 401
    Unavailable,  // no key could be had in time: 503, the client keeps its token
  } kind = Kind::Refused;
  // When Valid; shared with the cache of verified tokens.
  std::shared_ptr<const TokenIdentity> identity;
};

using VerifyDone = std::function<void(TokenVerdict)>;

// Decides what an access token proves. `done` may run before verify()
// returns or later from the loop; `token` is valid only until verify()
// returns.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual void verify(std::string_view token, VerifyDone done) = 0;
};

class OAuthAuthenticator final : public Authenticator {
 public:
  // `settings` (with OAuth on) and `verifier` must outlive this.
  OAuthAuthenticator(const HTTPSettings& settings, const ToolAccess& process, TokenVerifier& verifier);

  void admit(const RequestHead& head, AdmissionDone done) override;

  // The caller a verified identity becomes.
  Caller callerOf(const TokenIdentity& identity) const;

 private:
  const OAuthSettings& oauth_;
  StaticTokens statics_;
  TokenVerifier& verifier_;
  ToolView unmatched_;  // what an identity that no rule names is served
  struct Rule {
    const HTTPClient* entry;
    ToolView view;
  };
  std::vector<Rule> rules_;  // the clients file's match entries, in its order
};

// Whether `identity` is one that `match` names.
bool identityMatches(const IdentityMatch& match, const TokenIdentity& identity);

// The refusal of a tools/call beyond the caller's scopes; nullopt when the
// caller is not limited by scopes, the message is no call of a known tool,
// or the scopes reach it.
std::optional<HTTPRefusal> checkScope(const Caller& caller, const Message& message, const HTTPSettings& settings);

}  // namespace kelvane
