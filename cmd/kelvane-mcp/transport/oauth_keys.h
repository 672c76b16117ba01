// The signing keys of the authorization server: its metadata found at the
// well-known URLs (RFC 8414, then OpenID discovery), the JWK Set its
// jwks_uri names, kept for a bounded time and fetched again when it runs
// out or when a token names a key it lacks, never more often than the
// bounds below. Fetches go through the program's one curl multi on the
// loop; nothing here blocks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/api_client.h"
#include "loop/event_loop.h"
#include "transport/jwt.h"
#include "transport/oauth_settings.h"

namespace kelvane {

// A set is kept for an hour, or for the Cache-Control max-age within these
// bounds.
inline constexpr std::chrono::seconds kMinKeySetLifetime{60};
inline constexpr std::chrono::seconds kMaxKeySetLifetime{3600};
// A token naming an unknown key fetches the set at most this often.
inline constexpr std::chrono::seconds kUnknownKeyCooldown{300};
// Without any set, attempts come at most this often.
inline constexpr std::chrono::seconds kNoKeysRetry{10};
// Fetches that fail keep the last good set this long after it was fetched.
inline constexpr std::chrono::hours kStaleKeySetLimit{24};
// One fetch of the metadata or the set takes at most this.
inline constexpr std::chrono::seconds kKeyFetchLimit{5};

// One answer of a fetch: ok when a final response arrived whole.
struct Fetched {
  bool ok = false;
  long status = 0;
  std::string body;
  std::string cacheControl;
};
using FetchDone = std::function<void(Fetched)>;

// Where fetches go: the program's client, or a test's stand-in. `done` runs
// from the loop, never from inside the call.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual void get(const std::string& url, FetchDone done) = 0;
  // A form POST with HTTP Basic client authentication (introspection).
  virtual void postForm(const std::string& url, const std::string& form, const std::string& basic, FetchDone done) = 0;
};

// The program's fetcher: the control API client's pool and limits, never
// its token.
class ClientFetcher final : public Fetcher {
 public:
  ClientFetcher(APIClient& client, const Config& config);
  ~ClientFetcher() override;
  void get(const std::string& url, FetchDone done) override;
  void postForm(const std::string& url, const std::string& form, const std::string& basic, FetchDone done) override;

 private:
  void start(APIRequest request, FetchDone done);
  APIClient& client_;
  Config config_;
  std::unordered_map<CallId, std::unique_ptr<APIReply>> replies_;
};

// How long a set fetched with `cacheControl` is kept.
std::chrono::seconds keySetLifetime(std::string_view cacheControl);

// The metadata URLs of `issuer`, in the order they are tried.
std::vector<std::string> metadataURLs(std::string_view issuer);

class IssuerKeys {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `oauth` and `fetcher` must outlive this; `now` is the steady clock
  // unless a test moves time itself.
  IssuerKeys(event_base* base, const OAuthSettings& oauth, Fetcher& fetcher, Now now = Clock::now);

  // The first fetch, at start.
  void start();

  // The set in use; null when none is (not yet fetched, or stale past the
  // limit).
  const std::vector<JWK>* keys() const;

  // A token named a key the set lacks, or came while none is known. true:
  // a fetch is in flight (joined, or started now) and `done` runs from the
  // loop when it ends. false: none may start now, and `done` is dropped.
  bool refresh(std::function<void()> done);

  // The introspection endpoint the metadata names; empty when none.
  const std::string& introspectionEndpoint() const { return introspection_; }

 private:
  void fetch();
  void tryMetadata(std::size_t index);
  void fetchSet();
  void finish(bool good);

  const OAuthSettings& oauth_;
  Fetcher& fetcher_;
  Now now_;
  Timer scheduled_;
  std::vector<std::string> candidates_;
  std::string jwksURI_;
  std::string introspection_;
  std::optional<std::vector<JWK>> keys_;
  Clock::time_point fetchedAt_{};
  std::optional<Clock::time_point> lastMissFetch_;
  std::optional<Clock::time_point> lastAttempt_;
  bool fetching_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace kelvane
