#include "transport/oauth_authenticator.h"

#include <utility>

#include "transport/discovery.h"

namespace kelvane {
namespace {

ScopeGrant grantOf(const std::vector<std::string>& scopes, const OAuthSettings& oauth) {
  ScopeGrant grant;
  for (std::size_t level = 0; level < kRights; ++level) {
    const Right right = static_cast<Right>(level);
    bool held = false;
    for (const std::string& scope : scopes) held = held || scope == oauth.scope(right);
    if (!held) continue;
    if (!grant.held.empty()) grant.held += ' ';
    grant.held += oauth.scope(right);
    grant.highest = right;  // the levels go upwards: the last held is the highest
  }
  return grant;
}

}  // namespace

OAuthAuthenticator::OAuthAuthenticator(const HTTPSettings& settings, const ToolAccess& process, TokenVerifier& verifier)
    : oauth_(*settings.oauth),
      statics_(settings.clients, process),
      verifier_(verifier),
      unmatched_(makeToolView(process, "private", LegacyHints::On)) {}

void OAuthAuthenticator::admit(const RequestHead& head, AdmissionDone done) {
  const std::optional<std::string_view> token = presentedToken(head);
  if (!token) return done(tokenChallenge(oauth_, false));
  if (std::optional<Caller> client = statics_.callerFor(*token)) return done(std::move(*client));
  verifier_.verify(*token, [this, done = std::move(done)](TokenVerdict verdict) {
    switch (verdict.kind) {
      case TokenVerdict::Kind::Valid: return done(callerOf(*verdict.identity));
      case TokenVerdict::Kind::Unavailable: return done(keysUnavailable());
      case TokenVerdict::Kind::Refused: return done(tokenChallenge(oauth_, true));
    }
  });
}

Caller OAuthAuthenticator::callerOf(const TokenIdentity& identity) const {
  // Identity is the issuer and the subject: client ids of dynamically
  // registered clients are random, and name no one.
  Caller caller{identity.subject, identity.issuer + " " + identity.subject, &unmatched_, false, std::nullopt};
  caller.grant = grantOf(identity.scopes, oauth_);
  return caller;
}

std::optional<HTTPRefusal> checkScope(const Caller& caller, const Message& message, const HTTPSettings& settings) {
  if (!caller.grant || !settings.oauth || !message.call) return std::nullopt;
  const std::optional<Right> needed = rightNeeded(message.call->Name);
  if (!needed) return std::nullopt;
  const std::optional<Right>& highest = caller.grant->highest;
  if (highest && *highest >= *needed) return std::nullopt;
  return scopeChallenge(*settings.oauth, *needed, caller.grant->held);
}

}  // namespace kelvane
