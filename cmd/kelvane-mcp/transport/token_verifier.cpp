#include "transport/token_verifier.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "client/url.h"
#include "transport/http_settings.h"

namespace kelvane {
namespace {

TokenVerdict refused() { return TokenVerdict{TokenVerdict::Kind::Refused, nullptr}; }
TokenVerdict unavailable() { return TokenVerdict{TokenVerdict::Kind::Unavailable, nullptr}; }

std::string hashKey(std::string_view token) {
  const TokenHash hash = hashToken(token);
  return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

}  // namespace

JWTVerifier::JWTVerifier(event_base* base, const OAuthSettings& oauth, IssuerKeys& keys, Fetcher& introspection,
                         WallClock now, std::chrono::milliseconds wait)
    : oauth_(oauth),
      keys_(keys),
      introspection_(introspection),
      now_(std::move(now)),
      wait_(wait),
      waitLimit_(base, [this] { expireWaiting(); }) {}

void JWTVerifier::verify(std::string_view token, VerifyDone done) {
  std::string hash = hashKey(token);
  if (std::optional<TokenVerdict> verdict = cached(hash)) return done(std::move(*verdict));
  // A JWT has three segments; anything else may be an opaque token.
  if (!oauth_.introspectionClient.empty() && std::count(token.begin(), token.end(), '.') != 2) {
    return introspect(token, std::move(hash), std::move(done));
  }
  if (std::optional<TokenVerdict> verdict = decide(token)) return done(std::move(*verdict));
  // The key is not known: the set may be newer than ours. A request waits for
  // the fetch in flight, or one started now, within its bound.
  if (waiting_.size() >= kMaxWaitingTokens || !keys_.refresh([this] { keysArrived(); })) {
    return done(keys_.keys() != nullptr ? refused() : unavailable());
  }
  waiting_.push_back({std::string(token), std::move(done), std::chrono::steady_clock::now() + wait_});
  if (!waitLimit_.armed()) waitLimit_.after(wait_);
}

std::optional<TokenVerdict> JWTVerifier::cached(const std::string& hash) {
  auto found = verified_.find(hash);
  if (found == verified_.end()) return std::nullopt;
  if (found->second.until > now_()) return TokenVerdict{TokenVerdict::Kind::Valid, found->second.identity};
  verified_.erase(found);
  return std::nullopt;
}

void JWTVerifier::introspect(std::string_view token, std::string hash, VerifyDone done) {
  const std::string& endpoint = keys_.introspectionEndpoint();
  if (endpoint.empty()) return done(keys_.keys() != nullptr ? refused() : unavailable());
  if (introspecting_ >= kMaxWaitingTokens) return done(unavailable());
  ++introspecting_;
  // Client credentials are form-encoded before they are joined (RFC 6749
  // section 2.3.1).
  const std::string basic =
      encodePaddedBase64(escapeQuery(oauth_.introspectionClient) + ":" + escapeQuery(oauth_.introspectionSecret));
  introspection_.postForm(endpoint, "token=" + escapeQuery(token) + "&token_type_hint=access_token", basic,
                          [this, hash = std::move(hash), done = std::move(done)](Fetched answer) {
                            --introspecting_;
                            done(introspected(answer, hash));
                          });
}

// Only an active answer for this server counts, checked as a JWT's claims
// are: the audience, the times, the subject.
TokenVerdict JWTVerifier::introspected(const Fetched& answer, const std::string& hash) {
  if (!answer.ok || answer.status != 200) return unavailable();
  std::optional<JSONObject> claims = strictObject(answer.body);
  if (!claims) return unavailable();
  auto active = claims->find("active");
  if (active == claims->end() || !active->second.isBool() || !active->second.asBool()) return refused();
  // The answer comes from the issuer's own endpoint, which need not repeat it.
  claims->try_emplace("iss", JSONValue::text(oauth_.issuer));
  ParsedJWT parsed;
  parsed.claims = std::move(*claims);
  std::variant<TokenIdentity, TokenFault> identity =
      checkClaims(std::move(parsed), {oauth_.issuer, &oauth_.audiences, now_()});
  if (std::holds_alternative<TokenFault>(identity)) return refused();
  auto shared = std::make_shared<const TokenIdentity>(std::move(std::get<TokenIdentity>(identity)));
  remember(hash, shared);
  return TokenVerdict{TokenVerdict::Kind::Valid, std::move(shared)};
}

std::optional<TokenVerdict> JWTVerifier::decide(std::string_view token) {
  const std::int64_t now = now_();
  const std::string hash = hashKey(token);
  if (std::optional<TokenVerdict> verdict = cached(hash)) return verdict;
  std::variant<ParsedJWT, TokenFault> parsed = parseJWT(token, oauth_.tokenTypes);
  if (std::holds_alternative<TokenFault>(parsed)) return refused();
  const std::vector<JWK>* keys = keys_.keys();
  if (keys == nullptr) return std::nullopt;
  if (std::optional<TokenFault> fault = verifySignature(std::get<ParsedJWT>(parsed), *keys)) {
    if (*fault == TokenFault::UnknownKey) return std::nullopt;
    return refused();
  }
  std::variant<TokenIdentity, TokenFault> identity =
      checkClaims(std::move(std::get<ParsedJWT>(parsed)), {oauth_.issuer, &oauth_.audiences, now});
  if (std::holds_alternative<TokenFault>(identity)) return refused();
  auto shared = std::make_shared<const TokenIdentity>(std::move(std::get<TokenIdentity>(identity)));
  remember(hash, shared);
  return TokenVerdict{TokenVerdict::Kind::Valid, std::move(shared)};
}

void JWTVerifier::remember(const std::string& hash, const std::shared_ptr<const TokenIdentity>& identity) {
  const std::int64_t now = now_();
  if (verified_.size() >= kMaxCachedTokens) {
    std::erase_if(verified_, [now](const auto& entry) { return entry.second.until <= now; });
    // Still full of live tokens: they are verified again as they come.
    if (verified_.size() >= kMaxCachedTokens) verified_.clear();
  }
  const std::int64_t until = std::min(identity->expires, now + kVerifiedTokenLifetime.count());
  verified_[hash] = Cached{identity, until};
}

// The fetch ended: each waiting token is decided with what is known now; a
// key still unknown is not fetched for again.
void JWTVerifier::keysArrived() {
  std::deque<Waiting> waiting;
  waiting.swap(waiting_);
  waitLimit_.cancel();
  for (Waiting& request : waiting) {
    std::optional<TokenVerdict> verdict = decide(request.token);
    if (!verdict) verdict = keys_.keys() != nullptr ? refused() : unavailable();
    request.done(std::move(*verdict));
  }
}

void JWTVerifier::expireWaiting() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty() && waiting_.front().deadline <= now) {
    Waiting request = std::move(waiting_.front());
    waiting_.pop_front();
    request.done(unavailable());
  }
  if (!waiting_.empty()) {
    waitLimit_.after(std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - now));
  }
}

OAuthVerification::OAuthVerification(event_base* base, const OAuthSettings& oauth, APIClient& client,
                                     const Config& config)
    : fetcher_(client, config), keys_(base, oauth, fetcher_), verifier_(base, oauth, keys_, fetcher_) {
  keys_.start();
}

}  // namespace kelvane
