// The verifier of access tokens the HTTP mode runs with OAuth on: a JWT is
// checked under the issuer's keys, a token seen before is answered from a
// cache of verified tokens, and a token that names a key not yet known waits
// a bounded time for the set to be fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "loop/event_loop.h"
#include "transport/oauth_authenticator.h"
#include "transport/oauth_keys.h"
#include "transport/oauth_settings.h"

namespace kelvane {

// A verified token is answered from the cache until its exp, and for at
// most this long.
inline constexpr std::chrono::seconds kVerifiedTokenLifetime{300};
inline constexpr std::size_t kMaxCachedTokens = 10000;
// How long a request waits for keys, and how many may wait at once.
inline constexpr std::chrono::milliseconds kKeyWait{3000};
inline constexpr std::size_t kMaxWaitingTokens = 1024;

class JWTVerifier final : public TokenVerifier {
 public:
  using WallClock = std::function<std::int64_t()>;  // seconds since the epoch

  // `oauth`, `keys` and `introspection` must outlive this. With the
  // introspection client set, a token that is no JWT is introspected
  // (RFC 7662) through `introspection`.
  JWTVerifier(event_base* base, const OAuthSettings& oauth, IssuerKeys& keys, Fetcher& introspection,
              WallClock now = wallSeconds, std::chrono::milliseconds wait = kKeyWait);

  void verify(std::string_view token, VerifyDone done) override;

  static std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

 private:
  struct Cached {
    std::shared_ptr<const TokenIdentity> identity;
    std::int64_t until = 0;
  };
  struct Waiting {
    std::string token;
    VerifyDone done;
    std::chrono::steady_clock::time_point deadline;
  };

  // nullopt: the key is not known (yet).
  std::optional<TokenVerdict> decide(std::string_view token);
  std::optional<TokenVerdict> cached(const std::string& hash);
  void introspect(std::string_view token, std::string hash, VerifyDone done);
  TokenVerdict introspected(const Fetched& answer, const std::string& hash);
  void keysArrived();
  void expireWaiting();
  void remember(const std::string& hash, const std::shared_ptr<const TokenIdentity>& identity);

  const OAuthSettings& oauth_;
  IssuerKeys& keys_;
  Fetcher& introspection_;
  std::size_t introspecting_ = 0;  // answers awaited, at most kMaxWaitingTokens
  WallClock now_;
  std::chrono::milliseconds wait_;
  std::unordered_map<std::string, Cached> verified_;  // by the token's SHA-256
  std::deque<Waiting> waiting_;                       // in arrival order, so by deadline
  Timer waitLimit_;
};

// The verifier and the keys it reads, fetched with `client`.
class OAuthVerification {
 public:
  OAuthVerification(event_base* base, const OAuthSettings& oauth, APIClient& client, const Config& config);
  TokenVerifier& verifier() { return verifier_; }

 private:
  ClientFetcher fetcher_;
  IssuerKeys keys_;
  JWTVerifier verifier_;
};

}  // namespace kelvane
