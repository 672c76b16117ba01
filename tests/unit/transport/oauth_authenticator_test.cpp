#include "transport/oauth_authenticator.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TokenIdentity identityWith(std::string_view claimsText) {
  TokenIdentity identity;
  identity.issuer = "https://as.example";
  identity.subject = "u1";
  std::optional<JSONValue> claims = parseJSON(claimsText);
  EXPECT_TRUE(claims && claims->isObject()) << claimsText;
  if (claims && claims->isObject()) identity.claims = std::move(claims->asObject());
  return identity;
}

TEST(OAuthRules, IdentityMatches) {
  const std::string claims =
      R"({"groups":["ops","dev"],"roles":"reader admin","realm_access":{"roles":["kelvane-admin"]},)"
      R"("https://example.com/roles":["x"],"n":1})";
  struct Case {
    IdentityMatch match;
    bool expected;
  };
  const Case cases[] = {
      {{"https://as.example u1", "", ""}, true},
      {{"https://as.example u2", "", ""}, false},
      {{"https://other.example u1", "", ""}, false},
      {{"", "groups", "ops"}, true},
      {{"", "groups", "op"}, false},  // an item, not a piece of one
      {{"", "roles", "admin"}, true},
      {{"", "roles", "adm"}, false},
      {{"", "realm_access.roles", "kelvane-admin"}, true},
      {{"", "https://example.com/roles", "x"}, true},  // a claim whose own name has dots
      {{"", "Groups", "ops"}, false},                  // names are exact
      {{"", "n", "1"}, false},
      {{"", "missing", "x"}, false},
  };
  const TokenIdentity identity = identityWith(claims);
  for (const Case& c : cases) {
    EXPECT_EQ(identityMatches(c.match, identity), c.expected)
        << c.match.issuerSubject << c.match.claim << " " << c.match.contains;
  }
}

class NoVerifier final : public TokenVerifier {
 public:
  void verify(std::string_view, VerifyDone done) override { done(TokenVerdict{}); }
};

// The first matching rule names the caller and narrows its tools; an
// identity that no rule names is its sub. Either way its request states are
// bound to the issuer and the subject.
TEST(OAuthRules, RulesNameAndNarrow) {
  HTTPSettings settings;
  settings.oauth = OAuthSettings{};
  HTTPClient ops{"ops-team", {}, IdentityMatch{"", "groups", "ops"}, true, std::nullopt};
  HTTPClient dev{
      "dev-team", {}, IdentityMatch{"", "groups", "dev"}, false, std::set<std::string, std::less<>>{"status"}};
  settings.clients = {ops, dev};
  NoVerifier verifier;
  const ToolAccess everything;
  OAuthAuthenticator authenticator(settings, everything, verifier);
  struct Case {
    std::string claims;
    std::string expected;  // name, place, whether create_app and status are published
  };
  const Case cases[] = {
      {R"({"groups":["ops","dev"]})", "ops-team|https://as.example u1|create_app:no status:yes"},
      {R"({"groups":["dev"]})", "dev-team|https://as.example u1|create_app:no status:yes"},
      {R"({"groups":["qa"]})", "u1|https://as.example u1|create_app:yes status:yes"},
  };
  for (const Case& c : cases) {
    const Caller caller = authenticator.callerOf(identityWith(c.claims));
    const std::string got = caller.name + "|" + caller.place +
                            "|create_app:" + (caller.tools->access.publishes("create_app") ? "yes" : "no") +
                            " status:" + (caller.tools->access.publishes("status") ? "yes" : "no");
    EXPECT_EQ(got, c.expected) << c.claims;
  }
}

TEST(OAuthRules, ClientsFileEntries) {
  struct Case {
    std::string entry;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"name":"a","match":{"iss_sub":"https://as.example u1"}})", "ok"},
      {R"({"name":"a","match":{"claim":"groups","contains":"ops"},"read_only":true})", "ok"},
      {R"({"name":"a","match":{"claim":"groups"}})",
       R"(clients[0] ("a"): "match" is not {"iss_sub":"<issuer> <sub>"} or {"claim":…,"contains":…})"},
      {R"({"name":"a","match":{"iss_sub":"u1"}})",
       R"(clients[0] ("a"): "match" is not {"iss_sub":"<issuer> <sub>"} or {"claim":…,"contains":…})"},
      {R"({"name":"a","match":{"iss_sub":"i s","claim":"g","contains":"o"}})",
       R"(clients[0] ("a"): "match" is not {"iss_sub":"<issuer> <sub>"} or {"claim":…,"contains":…})"},
      {R"({"name":"a","match":{"sub":"x"}})",
       R"(clients[0] ("a"): "match" is not {"iss_sub":"<issuer> <sub>"} or {"claim":…,"contains":…})"},
      {R"({"name":"a","match":{"iss_sub":"i s"},"token_sha256":")" + std::string(64, 'a') + "\"}",
       R"(clients[0] ("a"): "token_sha256" and "match" exclude each other)"},
      {R"({"name":"a"})", R"(clients[0] ("a"): "token_sha256" is missing)"},
  };
  for (const Case& c : cases) {
    Result<std::vector<HTTPClient>> clients = parseClients(R"({"clients":[)" + c.entry + "]}");
    EXPECT_EQ(clients.ok() ? "ok" : clients.status().message(), c.expected) << c.entry;
  }
}

}  // namespace
}  // namespace kelvane
