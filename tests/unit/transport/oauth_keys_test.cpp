#include "transport/oauth_keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/base64.h"
#include "loop/event_loop.h"
#include "transport/token_verifier.h"

namespace kelvane {
namespace {

TEST(OAuthKeys, SetLifetimeWithinBounds) {
  struct Case {
    std::string_view cacheControl;
    long seconds;
  };
  const Case cases[] = {
      {"", 3600},
      {"max-age=600", 600},
      {"public, Max-Age=\"900\"", 900},
      {"max-age=5", 60},
      {"max-age=86400", 3600},
      {"no-store", 60},
      {"max-age=600, no-cache", 60},
      {"max-age=abc", 3600},
      {"max-age=99999999999999", 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(keySetLifetime(c.cacheControl).count(), c.seconds) << c.cacheControl;
}

TEST(OAuthKeys, MetadataURLsInOrder) {
  using URLs = std::vector<std::string>;
  EXPECT_EQ(metadataURLs("https://as.example/realms/k"),
            (URLs{"https://as.example/.well-known/oauth-authorization-server/realms/k",
                  "https://as.example/.well-known/openid-configuration/realms/k",
                  "https://as.example/realms/k/.well-known/openid-configuration"}));
  EXPECT_EQ(metadataURLs("https://as.example:8443/"),
            (URLs{"https://as.example:8443/.well-known/oauth-authorization-server",
                  "https://as.example:8443/.well-known/openid-configuration"}));
}

// Fetches wait here until the test answers them.
class HeldFetcher final : public Fetcher {
 public:
  void get(const std::string& url, FetchDone done) override { held.push_back({url, std::move(done)}); }
  void postForm(const std::string& url, const std::string&, const std::string&, FetchDone done) override {
    held.push_back({url, std::move(done)});
  }
  // Answers the oldest fetch; its URL.
  std::string answer(long status, std::string body, std::string cacheControl = "") {
    EXPECT_FALSE(held.empty());
    if (held.empty()) return "";
    auto [url, done] = std::move(held.front());
    held.pop_front();
    done(Fetched{status != 0, status, std::move(body), std::move(cacheControl)});
    return url;
  }
  std::deque<std::pair<std::string, FetchDone>> held;
};

constexpr std::string_view kIssuer = "https://as.example/realms/k";
constexpr std::string_view kSet =
    R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"a","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})";

std::string metadata(std::string_view issuer) {
  return R"({"issuer":")" + std::string(issuer) + R"(","jwks_uri":"https://as.example/certs"})";
}

class IssuerKeysTest : public ::testing::Test {
 protected:
  IssuerKeysTest() : base_(makeEventBase(false)) {
    oauth_.issuer = std::string(kIssuer);
    keys_ = std::make_unique<IssuerKeys>(base_.get(), oauth_, fetcher_, [this] { return now_; });
  }
  EventBase base_;
  OAuthSettings oauth_;
  HeldFetcher fetcher_;
  IssuerKeys::Clock::time_point now_ = IssuerKeys::Clock::now();
  std::unique_ptr<IssuerKeys> keys_;
};

// Metadata that names another issuer is passed over; so is one that does
// not answer.
TEST_F(IssuerKeysTest, DiscoveryTriesEachFormAndWantsTheSameIssuer) {
  keys_->start();
  EXPECT_EQ(fetcher_.answer(404, ""), "https://as.example/.well-known/oauth-authorization-server/realms/k");
  EXPECT_EQ(fetcher_.answer(200, metadata("https://as.example/realms/k/")),
            "https://as.example/.well-known/openid-configuration/realms/k");
  EXPECT_EQ(keys_->keys(), nullptr);
  EXPECT_EQ(fetcher_.answer(200, metadata(kIssuer)), "https://as.example/realms/k/.well-known/openid-configuration");
  EXPECT_EQ(fetcher_.answer(200, std::string(kSet)), "https://as.example/certs");
  ASSERT_NE(keys_->keys(), nullptr);
  EXPECT_EQ(keys_->keys()->at(0).kid, "a");
  EXPECT_TRUE(fetcher_.held.empty());
}

TEST_F(IssuerKeysTest, MissesJoinOneFetchAndRespectTheCooldown) {
  keys_->start();
  fetcher_.answer(200, metadata(kIssuer));
  fetcher_.answer(200, std::string(kSet));
  int ended = 0;
  EXPECT_TRUE(keys_->refresh([&ended] { ++ended; }));
  EXPECT_TRUE(keys_->refresh([&ended] { ++ended; }));  // joins the fetch in flight
  EXPECT_EQ(fetcher_.held.size(), 1u);
  // The set fails: the last good one stays in use.
  EXPECT_EQ(fetcher_.answer(500, ""), "https://as.example/certs");
  EXPECT_EQ(ended, 2);
  ASSERT_NE(keys_->keys(), nullptr);
  now_ += std::chrono::seconds(299);
  EXPECT_FALSE(keys_->refresh([] {}));
  EXPECT_TRUE(fetcher_.held.empty());
  now_ += std::chrono::seconds(2);
  EXPECT_TRUE(keys_->refresh([] {}));
  // After a failed set the metadata is read again.
  EXPECT_EQ(fetcher_.answer(0, ""), "https://as.example/.well-known/oauth-authorization-server/realms/k");
  fetcher_.held.clear();
  // A set that could not be renewed for a day is no longer used.
  now_ += std::chrono::hours(24);
  EXPECT_EQ(keys_->keys(), nullptr);
}

TEST_F(IssuerKeysTest, WithoutKeysAttemptsAreSpaced) {
  keys_->start();
  for (int i = 0; i < 3; ++i) fetcher_.answer(404, "");
  EXPECT_EQ(keys_->keys(), nullptr);
  EXPECT_FALSE(keys_->refresh([] {}));
  now_ += kNoKeysRetry;
  EXPECT_TRUE(keys_->refresh([] {}));
  EXPECT_EQ(fetcher_.held.size(), 1u);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// An Ed25519 key of the test's own, and tokens it signs.
struct TestSigner {
  TestSigner() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string set() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
    return R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"t","x":")" +
           encodeBase64URL(std::string(reinterpret_cast<char*>(raw), length)) + "\"}]}";
  }
  std::string token(std::int64_t exp) const {
    const std::string input =
        encodeBase64URL(R"({"typ":"at+jwt","alg":"EdDSA","kid":"t"})") + "." +
        encodeBase64URL(R"({"iss":"https://as.example/realms/k","sub":"u","aud":"https://mcp.example/mcp","exp":)" +
                        std::to_string(exp) + "}");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(context);
    return input + "." + encodeBase64URL(std::string(reinterpret_cast<char*>(signature), length));
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key;
};

// A verified token is answered from the cache until its exp and for five
// minutes at most, even while no key could be had.
TEST_F(IssuerKeysTest, VerifiedTokensAreCachedUntilExpAtMostFiveMinutes) {
  oauth_.audiences = {"https://mcp.example/mcp"};
  std::int64_t wall = 1800000000;
  JWTVerifier verifier(base_.get(), oauth_, *keys_, fetcher_, [&wall] { return wall; });
  const TestSigner signer;
  keys_->start();
  fetcher_.answer(200, metadata(kIssuer));
  fetcher_.answer(200, signer.set());
  const std::string longLived = signer.token(wall + 1000), shortLived = signer.token(wall + 100);
  auto verdictOf = [&verifier, this](const std::string& token) {
    std::optional<TokenVerdict::Kind> kind;
    verifier.verify(token, [&kind](TokenVerdict verdict) { kind = verdict.kind; });
    // Waiting for keys: the set does not come.
    while (!kind && !fetcher_.held.empty()) fetcher_.answer(0, "");
    return kind;
  };
  EXPECT_EQ(verdictOf(longLived), TokenVerdict::Kind::Valid);
  EXPECT_EQ(verdictOf(shortLived), TokenVerdict::Kind::Valid);
  now_ += std::chrono::hours(25);  // the set is stale: only the cache answers
  ASSERT_EQ(keys_->keys(), nullptr);
  wall += 99;
  EXPECT_EQ(verdictOf(shortLived), TokenVerdict::Kind::Valid);
  wall += 2;
  EXPECT_EQ(verdictOf(shortLived), TokenVerdict::Kind::Unavailable);
  wall += 198;
  EXPECT_EQ(verdictOf(longLived), TokenVerdict::Kind::Valid);
  wall += 2;
  EXPECT_EQ(verdictOf(longLived), TokenVerdict::Kind::Unavailable);
}

}  // namespace
}  // namespace kelvane
