/*
 * Feeds readOAuthSettings an in-memory map in place of the process environment, flattens each
 * result into one string and compares it with an expected text, so one table row covers a whole
 * successful read or one refusal. Secrets are given by path, so the fixture writes real files into
 * a temporary directory and the rows point at them. The closing test sends the same kind of map
 * through readHTTPSettings to check how OAuth changes the need for a clients file.
 */
#include "transport/oauth_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "base/diagnostic.h"
#include "transport/http_settings.h"

namespace kelvane {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned callable keeps a reference to env, not a copy, so the map must outlive every call
// made through it.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) {
    // std::less<> makes the map's find accept a string_view, so no std::string key is built for
    // the search.
    auto it = env.find(std::string_view(name));
    // An absent name yields an empty string, so code under test cannot tell an unset variable from
    // one set to nothing.
    return it == env.end() ? std::string() : it->second;
  };
}

// The error line, or what was read, one field a line.
std::string outcome(const Env& env) {
  Result<std::optional<OAuthSettings>> read = readOAuthSettings(lookup(env));
  // Refusals are compared as finished lines, with program prefix and newline; the last test
  // compares a bare message instead.
  if (!read.ok()) return diagnosticLine(read.status().message());
  // A successful read can still hold no settings: that is OAuth left unconfigured, not an error.
  if (!read.value()) return "off";
  const OAuthSettings& s = *read.value();
  std::string out = "issuer " + s.issuer + "\nresource " + s.publicURL + "\npath " + s.publicPath + "\nprm " +
                    s.resourceMetadataURL + "\naud";
  for (const std::string& audience : s.audiences) out += " " + audience;
  // Exactly three scopes are printed, by position, so swapping two of them fails a row. Lists of
  // two or four names are expected to be refused before reaching this point.
  out += "\nscopes " + s.scopes[0] + " " + s.scopes[1] + " " + s.scopes[2] + "\ntyp";
  for (const std::string& type : s.tokenTypes) out += " " + type;
  // The line appears only when a client is set, so the other successful rows end at the token
  // types.
  if (!s.introspectionClient.empty()) out += "\nintrospection " + s.introspectionClient + ":" + s.introspectionSecret;
  return out + "\n";
}

class OAuthSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "oauth_settings_XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's writable
    // buffer and why the name is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    secret_ = dir_ + "/secret";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test reads it. The second line shows that only the first counts: the row expects
    // kelvane:s3cret.
    std::ofstream(secret_) << "s3cret\nignored\n";
    empty_ = dir_ + "/empty";
    // A file that exists but has a blank first line, to keep "holds no secret" apart from "cannot
    // be read".
    std::ofstream(empty_) << "\n";
  }
  // rmdir removes only an empty directory, so a file added in SetUp must also be unlinked here
  // before it.
  void TearDown() override {
    ::unlink(secret_.c_str());
    ::unlink(empty_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, secret_, empty_;
};

constexpr const char* I = kOAuthIssuerVariable;
constexpr const char* U = kPublicURLVariable;

TEST_F(OAuthSettingsTest, ReadsAndRefuses) {
  // The expected messages spell these variable names out literally, so changing a constant's value
  // fails the rows that quote it.
  const std::string A = kOAuthAudiencesVariable, S = kOAuthScopesVariable, T = kOAuthTokenTypesVariable,
                    IC = kOAuthIntrospectionClientVariable, IS = kOAuthIntrospectionSecretFileVariable;
  const std::string base =
      "issuer https://as.example/realms/x\nresource https://mcp.example/mcp\npath /mcp\n"
      "prm https://mcp.example/.well-known/oauth-protected-resource/mcp\n";
  const std::string defaults = "scopes kelvane:read kelvane:write kelvane:admin\ntyp at+jwt application/at+jwt\n";
  const Env on = {{I, "https://as.example/realms/x"}, {U, "https://mcp.example/mcp"}};
  // emplace leaves a name that is already present alone, so a row's own value would win over the
  // one in on.
  auto with = [&on](Env more) {
    for (auto& [name, value] : on) more.emplace(name, value);
    return more;
  };
  struct Case {
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "off"},
      {on, base + "aud https://mcp.example/mcp\n" + defaults},
      // The host in its canonical case, the path as written; behind a proxy
      // the path is the proxy's.
      {{{I, "http://127.0.0.1:9000"}, {U, "https://MCP.Example:8443/team/mcp"}},
       "issuer http://127.0.0.1:9000\nresource https://mcp.example:8443/team/mcp\npath /team/mcp\n"
       "prm https://mcp.example:8443/.well-known/oauth-protected-resource/team/mcp\n"
       "aud https://mcp.example:8443/team/mcp\n" +
           defaults},
      {with({{A, "api://kelvane, 6f1c"}, {S, "mcp.read mcp.write mcp.admin"}, {T, "JWT"}}),
       base + "aud https://mcp.example/mcp api://kelvane 6f1c\nscopes mcp.read mcp.write mcp.admin\ntyp JWT\n"},
      {with({{IC, "kelvane"}, {IS, secret_}}),
       base + "aud https://mcp.example/mcp\n" + defaults + "introspection kelvane:s3cret\n"},
      // Refusals, one line each.
      {{{U, "https://mcp.example/mcp"}}, "kelvane-mcp: KELVANE_PUBLIC_URL is set but KELVANE_OAUTH_ISSUER is not\n"},
      {{{I, "https://as.example"}}, "kelvane-mcp: KELVANE_PUBLIC_URL is required with KELVANE_OAUTH_ISSUER\n"},
      {{{I, "as.example"}, {U, "https://mcp.example/mcp"}},
       "kelvane-mcp: KELVANE_OAUTH_ISSUER=\"as.example\" is not an absolute URL\n"},
      {{{I, "http://as.example"}, {U, "https://mcp.example/mcp"}},
       "kelvane-mcp: KELVANE_OAUTH_ISSUER=\"http://as.example\" is http for a host that is not loopback: use https\n"},
      {{{I, "ftp://as.example"}, {U, "https://mcp.example/mcp"}},
       "kelvane-mcp: KELVANE_OAUTH_ISSUER=\"ftp://as.example\" is not an https URL\n"},
      {{{I, "https://as.example?x=1"}, {U, "https://mcp.example/mcp"}},
       "kelvane-mcp: KELVANE_OAUTH_ISSUER=\"https://as.example?x=1\" holds user information, a query or a fragment\n"},
      {{{I, "https://as.example"}, {U, "https://mcp.example"}},
       "kelvane-mcp: KELVANE_PUBLIC_URL=\"https://mcp.example\" is not the endpoint's URL with its path (…/mcp), no "
       "trailing slash\n"},
      {{{I, "https://as.example"}, {U, "https://mcp.example/mcp/"}},
       "kelvane-mcp: KELVANE_PUBLIC_URL=\"https://mcp.example/mcp/\" is not the endpoint's URL with its path (…/mcp), "
       "no trailing slash\n"},
      {{{I, "https://as.example"}, {U, "http://mcp.example/mcp"}},
       "kelvane-mcp: KELVANE_PUBLIC_URL=\"http://mcp.example/mcp\" is http for a host that is not loopback: use "
       "https\n"},
      {with({{A, "a,,b"}}), "kelvane-mcp: KELVANE_OAUTH_AUDIENCES=\"a,,b\" holds an empty item\n"},
      {with({{S, "read write"}}),
       "kelvane-mcp: KELVANE_OAUTH_SCOPES=\"read write\" is not three distinct scope names (read write admin)\n"},
      {with({{S, "read write admin more"}}),
       "kelvane-mcp: KELVANE_OAUTH_SCOPES=\"read write admin more\" is not three distinct scope names (read write "
       "admin)\n"},
      {with({{S, "read read admin"}}),
       "kelvane-mcp: KELVANE_OAUTH_SCOPES=\"read read admin\" is not three distinct scope names (read write admin)\n"},
      {with({{S, "read  write admin"}}),
       "kelvane-mcp: KELVANE_OAUTH_SCOPES=\"read  write admin\" is not three distinct scope names (read write "
       "admin)\n"},
      {with({{S, "read \"w\" admin"}}),
       "kelvane-mcp: KELVANE_OAUTH_SCOPES=\"read \\\"w\\\" admin\" is not three distinct scope names (read write "
       "admin)\n"},
      {with({{T, "JWT,"}}), "kelvane-mcp: KELVANE_OAUTH_TOKEN_TYPES=\"JWT,\" holds an empty item\n"},
      {with({{IC, "kelvane"}}),
       "kelvane-mcp: KELVANE_OAUTH_INTROSPECTION_CLIENT and KELVANE_OAUTH_INTROSPECTION_SECRET_FILE go together: set "
       "both or neither\n"},
      {with({{IS, secret_}}),
       "kelvane-mcp: KELVANE_OAUTH_INTROSPECTION_CLIENT and KELVANE_OAUTH_INTROSPECTION_SECRET_FILE go together: set "
       "both or neither\n"},
      {with({{IC, "kelvane"}, {IS, empty_}}),
       "kelvane-mcp: KELVANE_OAUTH_INTROSPECTION_SECRET_FILE \"" + empty_ + "\" holds no secret on its first line\n"},
      {with({{IC, "kelvane"}, {IS, dir_ + "/none"}}), "kelvane-mcp: KELVANE_OAUTH_INTROSPECTION_SECRET_FILE \"" + dir_ +
                                                          "/none\" cannot be read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
    // which environment failed.
    EXPECT_EQ(outcome(c.env), c.expected) << label;
  }
}

// With OAuth on, the clients file may be left out; without, it is still
// required.
TEST(OAuthHTTPSettings, ClientsFileOptionalWithOAuth) {
  const Env oauth = {{I, "https://as.example"}, {U, "https://mcp.example/mcp"}};
  Result<HTTPSettings> read = readHTTPSettings("127.0.0.1:80", lookup(oauth));
  // A fatal check, because the lines below use the value, which exists only after a successful
  // read.
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_TRUE(read.value().clients.empty());
  // Also fatal, since the next line dereferences the optional.
  ASSERT_TRUE(read.value().oauth);
  EXPECT_EQ(read.value().oauth->issuer, "https://as.example");
  const Env none;
  // Same listen address with an empty environment, so the missing OAuth settings alone account for
  // the different result.
  EXPECT_EQ(readHTTPSettings("127.0.0.1:80", lookup(none)).status().message(),
            "KELVANE_CLIENTS_FILE is required with --listen");
}

}  // namespace
}  // namespace kelvane
