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

// The claim `name`: a claim of that very name, else the path its dots mark
// through nested objects (realm_access.roles).
const JSONValue* claimNamed(const JSONObject& claims, std::string_view name) {
  if (auto found = claims.find(std::string(name)); found != claims.end()) return &found->second;
  const JSONObject* within = &claims;
  const JSONValue* value = nullptr;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    if (within == nullptr) return nullptr;
    auto found = within->find(std::string(name.substr(at, dot - at)));
    if (found == within->end()) return nullptr;
    value = &found->second;
    within = value->isObject() ? &value->asObject() : nullptr;
    at = dot + 1;
  }
  return value;
}

bool holdsWord(std::string_view text, std::string_view word) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (text.substr(at, space - at) == word) return true;
    at = space + 1;
  }
  return false;
}

}  // namespace

bool identityMatches(const IdentityMatch& match, const TokenIdentity& identity) {
  if (!match.issuerSubject.empty()) return match.issuerSubject == identity.issuer + " " + identity.subject;
  const JSONValue* claim = claimNamed(identity.claims, match.claim);
  if (claim == nullptr) return false;
  if (claim->isString()) return holdsWord(claim->asString(), match.contains);
  if (claim->kind() != JSONValue::Kind::Array) return false;
  for (const JSONValue& item : claim->asArray()) {
    if (item.isString() && item.asString() == match.contains) return true;
  }
  return false;
}

OAuthAuthenticator::OAuthAuthenticator(const HTTPSettings& settings, const ToolAccess& process, TokenVerifier& verifier)
    : oauth_(*settings.oauth),
      statics_(settings.clients, process),
      verifier_(verifier),
      unmatched_(makeToolView(process, "private", LegacyHints::On)) {
  for (const HTTPClient& client : settings.clients) {
    if (!client.match) continue;
    rules_.push_back({&client, makeToolView(process.narrowedFor(client.name, client.readOnly, client.tools), "private",
                                            LegacyHints::On)});
  }
}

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
  caller.issuer = identity.issuer;
  caller.subject = identity.subject;
  for (const Rule& rule : rules_) {
    if (!identityMatches(*rule.entry->match, identity)) continue;
    caller.name = rule.entry->name;
    caller.tools = &rule.view;
    break;
  }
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
