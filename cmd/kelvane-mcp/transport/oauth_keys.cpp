#include "transport/oauth_keys.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"

namespace kelvane {
namespace {

constexpr std::string_view kAuthorizationServerPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIDPath = "/.well-known/openid-configuration";
// A set retried after a failure while the last good one is still in use.
constexpr std::chrono::seconds kRetryAfterFailure{60};

const std::string* stringMember(const JSONValue& document, std::string_view name) {
  const JSONValue* value = member(document, name);
  return value != nullptr && value->isString() ? &value->asString() : nullptr;
}

}  // namespace

// ---- The program's fetcher -------------------------------------------------------

ClientFetcher::ClientFetcher(APIClient& client, const Config& config) : client_(client), config_(config) {
  // Requests name their whole URL; none takes the control API's token.
  config_.apiURL.clear();
  config_.apiToken.clear();
  config_.limits.exchange = kKeyFetchLimit;
  config_.limits.connect = std::min(config_.limits.connect, std::chrono::milliseconds(kKeyFetchLimit));
}

ClientFetcher::~ClientFetcher() {
  for (const auto& [id, reply] : replies_) client_.cancel(id);
}

void ClientFetcher::get(const std::string& url, FetchDone done) {
  APIRequest request{"GET", url, std::nullopt, {{"Accept", "application/json"}}};
  start(std::move(request), std::move(done));
}

void ClientFetcher::postForm(const std::string& url, const std::string& form, const std::string& basic,
                             FetchDone done) {
  APIRequest request{"POST",
                     url,
                     std::nullopt,
                     {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"Accept", "application/json"},
                      {"Authorization", "Basic " + basic}}};
  request.rawBody = form;
  start(std::move(request), std::move(done));
}

void ClientFetcher::start(APIRequest request, FetchDone done) {
  request.withToken = false;
  auto reply = std::make_unique<APIReply>();
  APIReply& held = *reply;
  // The id is known only once start() returns; the call ends later, from the loop.
  auto id = std::make_shared<CallId>(0);
  *id = client_.start(config_, request, held, [this, id, done = std::move(done)](Status status) {
    auto found = replies_.find(*id);
    if (found == replies_.end()) return;
    std::unique_ptr<APIReply> answered = std::move(found->second);
    replies_.erase(found);
    Fetched fetched;
    fetched.ok = status.ok();
    fetched.status = answered->status;
    fetched.body = std::move(answered->body);
    fetched.cacheControl = std::move(answered->cacheControl);
    done(std::move(fetched));
  });
  replies_.emplace(*id, std::move(reply));
}

// ---- Lifetimes and URLs ------------------------------------------------------------

std::chrono::seconds keySetLifetime(std::string_view cacheControl) {
  std::chrono::seconds lifetime = kMaxKeySetLifetime;
  for (std::string_view directive : splitCommaList(cacheControl)) {
    const std::size_t equals = directive.find('=');
    const std::string_view name = directive.substr(0, equals);
    if (asciiCaseEqual(name, "no-store") || asciiCaseEqual(name, "no-cache")) return kMinKeySetLifetime;
    if (!asciiCaseEqual(name, "max-age") || equals == std::string_view::npos) continue;
    std::string_view digits = directive.substr(equals + 1);
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"')
      digits = digits.substr(1, digits.size() - 2);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) continue;
    lifetime = std::chrono::seconds(std::stol(std::string(digits)));
  }
  return std::clamp(lifetime, std::chrono::seconds(kMinKeySetLifetime), std::chrono::seconds(kMaxKeySetLifetime));
}

std::vector<std::string> metadataURLs(std::string_view issuer) {
  const std::size_t scheme = issuer.find("://");
  const std::size_t pathAt = scheme == std::string_view::npos ? issuer.size() : issuer.find('/', scheme + 3);
  const std::string_view origin = issuer.substr(0, pathAt);
  std::string_view path = pathAt == std::string_view::npos ? std::string_view() : issuer.substr(pathAt);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> urls = {
      std::string(origin) + std::string(kAuthorizationServerPath) + std::string(path),
      std::string(origin) + std::string(kOpenIDPath) + std::string(path),
  };
  if (!path.empty()) urls.push_back(std::string(origin) + std::string(path) + std::string(kOpenIDPath));
  return urls;
}

// ---- The keys --------------------------------------------------------------------

IssuerKeys::IssuerKeys(event_base* base, const OAuthSettings& oauth, Fetcher& fetcher, Now now)
    : oauth_(oauth),
      fetcher_(fetcher),
      now_(std::move(now)),
      scheduled_(base, [this] { fetch(); }),
      candidates_(metadataURLs(oauth.issuer)) {}

void IssuerKeys::start() { fetch(); }

const std::vector<JWK>* IssuerKeys::keys() const {
  if (!keys_ || now_() - fetchedAt_ > kStaleKeySetLimit) return nullptr;
  return &*keys_;
}

bool IssuerKeys::refresh(std::function<void()> done) {
  if (!fetching_) {
    const Clock::time_point now = now_();
    // With a set, a miss is a rotation or a forgery; without one, the server
    // is still coming up. Either way the issuer is asked at a bounded rate.
    if (keys() != nullptr) {
      if (lastMissFetch_ && now - *lastMissFetch_ < kUnknownKeyCooldown) return false;
      lastMissFetch_ = now;
    } else if (lastAttempt_ && now - *lastAttempt_ < kNoKeysRetry) {
      return false;
    }
    fetch();
    if (!fetching_) return false;
  }
  waiting_.push_back(std::move(done));
  return true;
}

void IssuerKeys::fetch() {
  if (fetching_) return;
  fetching_ = true;
  lastAttempt_ = now_();
  scheduled_.cancel();
  if (jwksURI_.empty()) return tryMetadata(0);
  fetchSet();
}

void IssuerKeys::tryMetadata(std::size_t index) {
  if (index == candidates_.size()) return finish(false);
  fetcher_.get(candidates_[index], [this, index](Fetched fetched) {
    std::optional<JSONValue> document =
        fetched.ok && fetched.status == 200 ? parseJSON(fetched.body) : std::optional<JSONValue>();
    const std::string* issuer = document ? stringMember(*document, "issuer") : nullptr;
    const std::string* jwks = document ? stringMember(*document, "jwks_uri") : nullptr;
    // Metadata that names another issuer is someone else's, wherever it is served.
    const bool secure = jwks != nullptr && (jwks->starts_with("https://") || !oauth_.issuer.starts_with("https://"));
    if (issuer == nullptr || *issuer != oauth_.issuer || !secure) return tryMetadata(index + 1);
    jwksURI_ = *jwks;
    const std::string* introspection = stringMember(*document, "introspection_endpoint");
    introspection_ = introspection != nullptr ? *introspection : std::string();
    fetchSet();
  });
}

void IssuerKeys::fetchSet() {
  fetcher_.get(jwksURI_, [this](Fetched fetched) {
    std::optional<std::vector<JWK>> keys =
        fetched.ok && fetched.status == 200 ? parseJWKS(fetched.body) : std::optional<std::vector<JWK>>();
    if (!keys) {
      // The metadata may have moved the set: it is read again next time.
      jwksURI_.clear();
      return finish(false);
    }
    keys_ = std::move(*keys);
    fetchedAt_ = now_();
    scheduled_.after(keySetLifetime(fetched.cacheControl));
    finish(true);
  });
}

void IssuerKeys::finish(bool good) {
  fetching_ = false;
  if (!good) scheduled_.after(keys() != nullptr ? kRetryAfterFailure : kNoKeysRetry);
  std::vector<std::function<void()>> waiting;
  waiting.swap(waiting_);
  for (auto& done : waiting) done();
}

}  // namespace kelvane
