#include "transport/token_verifier.h"

#include <utility>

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

JWTVerifier::JWTVerifier(event_base* base, const OAuthSettings& oauth, IssuerKeys& keys, WallClock now,
                         std::chrono::milliseconds wait)
    : oauth_(oauth), keys_(keys), now_(std::move(now)), wait_(wait), waitLimit_(base, [this] { expireWaiting(); }) {}

void JWTVerifier::verify(std::string_view token, VerifyDone done) {
  if (std::optional<TokenVerdict> verdict = decide(token)) return done(std::move(*verdict));
  // The key is not known: the set may be newer than ours. A request waits for
  // the fetch in flight, or one started now, within its bound.
  if (waiting_.size() >= kMaxWaitingTokens || !keys_.refresh([this] { keysArrived(); })) {
    return done(keys_.keys() != nullptr ? refused() : unavailable());
  }
  waiting_.push_back({std::string(token), std::move(done), std::chrono::steady_clock::now() + wait_});
  if (!waitLimit_.armed()) waitLimit_.after(wait_);
}

std::optional<TokenVerdict> JWTVerifier::decide(std::string_view token) {
  const std::int64_t now = now_();
  const std::string hash = hashKey(token);
  if (auto found = verified_.find(hash); found != verified_.end()) {
    if (found->second.until > now) return TokenVerdict{TokenVerdict::Kind::Valid, found->second.identity};
    verified_.erase(found);
  }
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
    : fetcher_(client, config), keys_(base, oauth, fetcher_), verifier_(base, oauth, keys_) {
  keys_.start();
}

}  // namespace kelvane
