#include "transport/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/oauth_authenticator.h"

namespace kelvane {
namespace {

HTTPSettings oauthSettings() {
  HTTPSettings settings;
  settings.allowedOrigins = {"https://inspector.example"};
  OAuthSettings oauth;
  oauth.issuer = "https://as.example/realms/x";
  oauth.publicURL = "https://mcp.example/team/mcp";
  oauth.publicPath = "/team/mcp";
  oauth.resourceMetadataURL = "https://mcp.example/.well-known/oauth-protected-resource/team/mcp";
  oauth.audiences = {oauth.publicURL};
  settings.oauth = oauth;
  return settings;
}

std::string headerText(const HeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
  return out;
}

std::string shown(const std::optional<DirectAnswer>& answer) {
  if (!answer) return "none";
  return std::to_string(answer->status) + "\n" + headerText(answer->headers) + answer->body;
}

constexpr std::string_view kPRM =
    R"({"authorization_servers":["https://as.example/realms/x"],"bearer_methods_supported":["header"],)"
    R"("resource":"https://mcp.example/team/mcp","resource_name":"kelvane-mcp","scopes_supported":["kelvane:read"]})"
    "\n";

TEST(Discovery, AnswersBeforeTheChecks) {
  const HTTPSettings settings = oauthSettings();
  const std::string metadata = "200\nAccess-Control-Allow-Origin: *\n" + std::string(kPRM);
  const std::string options =
      "204\nAccess-Control-Allow-Origin: *\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\n"
      "Access-Control-Allow-Headers: Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
      "Last-Event-ID\n";
  const std::string preflight =
      "204\nAccess-Control-Allow-Methods: POST\n"
      "Access-Control-Allow-Headers: Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
      "Last-Event-ID\n";
  const HTTPHeader allowed{"origin", "https://inspector.example"};
  const HTTPHeader other{"Origin", "https://evil.example"};
  struct Case {
    std::string_view method, target;
    std::vector<HTTPHeader> headers;
    std::string expected;
  };
  const Case cases[] = {
      {"GET", "/.well-known/oauth-protected-resource/team/mcp", {}, metadata},
      {"GET", "/.well-known/oauth-protected-resource", {other}, metadata},
      {"GET", "/.well-known/oauth-protected-resource/mcp?x", {}, metadata},
      {"HEAD", "/.well-known/oauth-protected-resource", {}, metadata},
      {"OPTIONS", "/.well-known/oauth-protected-resource/team/mcp", {allowed}, options},
      {"POST",
       "/.well-known/oauth-protected-resource",
       {},
       "405\nAccess-Control-Allow-Origin: *\nAllow: GET, HEAD, OPTIONS\n"
       R"({"error":{"code":-32600,"message":"method not allowed: the metadata takes GET, HEAD or OPTIONS"},)"
       R"("id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"GET", "/.well-known/oauth-protected-resource/other", {}, "none"},
      {"GET", "/.well-known/oauth-protected-resourcex", {}, "none"},
      {"OPTIONS", "/mcp", {allowed}, preflight},
      // Only the endpoint's own origins get a preflight; the others are
      // refused by the Origin check as before.
      {"OPTIONS", "/mcp", {other}, "none"},
      {"OPTIONS", "/mcp", {}, "none"},
      {"OPTIONS", "/mcp", {allowed, allowed}, "none"},
      {"POST", "/mcp", {allowed}, "none"},
  };
  for (const Case& c : cases) {
    const RequestHead head{c.method, c.target, c.headers, 0};
    EXPECT_EQ(shown(answerBeforeChecks(head, settings)), c.expected) << c.method << " " << c.target;
  }
  // Without OAuth every request goes to the checks as it always did.
  for (const Case& c : cases) {
    const RequestHead head{c.method, c.target, c.headers, 0};
    EXPECT_EQ(shown(answerBeforeChecks(head, HTTPSettings{})), "none") << c.method << " " << c.target;
  }
}

TEST(Discovery, CorsHeadersOnlyForAllowedOriginsOnTheEndpoint) {
  const HTTPSettings settings = oauthSettings();
  EXPECT_EQ(headerText(corsHeaders({"POST", "/mcp", {{"Origin", "https://inspector.example"}}, 0}, settings)),
            "Access-Control-Allow-Origin: https://inspector.example\n"
            "Access-Control-Expose-Headers: WWW-Authenticate, Mcp-Session-Id\nVary: Origin\n");
  EXPECT_EQ(headerText(corsHeaders({"POST", "/mcp", {{"Origin", "https://evil.example"}}, 0}, settings)), "");
  EXPECT_EQ(headerText(corsHeaders({"POST", "/mcp", {}, 0}, settings)), "");
  EXPECT_EQ(headerText(corsHeaders({"POST", "/mcp", {{"Origin", "https://inspector.example"}}, 0}, HTTPSettings{})),
            "");
}

std::string challengeOf(const HTTPRefusal& refusal) {
  return std::to_string(refusal.status) + " " + headerText(refusal.headers) + refusalBody(refusal, {});
}

TEST(Discovery, ChallengesByteForByte) {
  const OAuthSettings oauth = *oauthSettings().oauth;
  const std::string prm = "https://mcp.example/.well-known/oauth-protected-resource/team/mcp";
  const std::string body401 =
      R"({"error":{"code":-32600,"message":"missing or unknown bearer token"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  EXPECT_EQ(challengeOf(tokenChallenge(oauth, false)),
            "401 WWW-Authenticate: Bearer resource_metadata=\"" + prm + "\", scope=\"kelvane:read\"\n" + body401);
  EXPECT_EQ(challengeOf(tokenChallenge(oauth, true)), "401 WWW-Authenticate: Bearer resource_metadata=\"" + prm +
                                                          "\", scope=\"kelvane:read\", error=\"invalid_token\"\n" +
                                                          body401);
  EXPECT_EQ(challengeOf(scopeChallenge(oauth, Right::Admin, "kelvane:read kelvane:write")),
            "403 WWW-Authenticate: Bearer error=\"insufficient_scope\", scope=\"kelvane:admin kelvane:read "
            "kelvane:write\", resource_metadata=\"" +
                prm +
                "\"\n"
                R"({"error":{"code":-32600,"message":"insufficient scope: the call needs kelvane:admin"},)"
                R"("id":null,"jsonrpc":"2.0"})"
                "\n");
  EXPECT_EQ(challengeOf(scopeChallenge(oauth, Right::Read, "")),
            "403 WWW-Authenticate: Bearer error=\"insufficient_scope\", scope=\"kelvane:read\", resource_metadata=\"" +
                prm +
                "\"\n"
                R"({"error":{"code":-32600,"message":"insufficient scope: the call needs kelvane:read"},)"
                R"("id":null,"jsonrpc":"2.0"})"
                "\n");
  EXPECT_EQ(
      challengeOf(keysUnavailable()),
      "503 Retry-After: 5\n"
      R"({"error":{"code":-32600,"message":"the authorization server's keys cannot be had now: try again later"},)"
      R"("id":null,"jsonrpc":"2.0"})"
      "\n");
}

// Each tool's right follows its request; a scope reaches its own right and
// those below it.
TEST(Discovery, ScopeCheckFollowsTheHierarchy) {
  const HTTPSettings settings = oauthSettings();
  struct Case {
    std::optional<Right> highest;
    std::string_view tool;
    std::string expected;  // the challenge's scope, or "ok"
  };
  const Case cases[] = {
      {Right::Read, "list_apps", "ok"},
      {Right::Read, "create_app", "kelvane:write held"},
      {Right::Read, "delete_app", "kelvane:admin held"},
      {Right::Write, "create_app", "ok"},
      {Right::Write, "delete_app", "kelvane:admin held"},
      {Right::Admin, "delete_app", "ok"},
      {Right::Admin, "list_apps", "ok"},
      {std::nullopt, "list_apps", "kelvane:read held"},
      {Right::Read, "no_such_tool", "ok"},  // the dispatcher's unknown tool
  };
  for (const Case& c : cases) {
    Caller caller{"sub", "iss sub", nullptr, false, ScopeGrant{c.highest, "held"}};
    Message message;
    message.method = "tools/call";
    message.call = toolCallParams{std::string(c.tool), {}};
    const std::optional<HTTPRefusal> refusal = checkScope(caller, message, settings);
    std::string got = "ok";
    if (refusal) {
      const std::string& value = refusal->headers.at(0).second;
      const std::size_t at = value.find("scope=\"") + 7;
      got = value.substr(at, value.find('"', at) - at);
    }
    EXPECT_EQ(got, c.expected) << c.tool;
  }
  // Static clients are limited by their tools alone; tools/list by nothing.
  Message call;
  call.method = "tools/call";
  call.call = toolCallParams{"delete_app", {}};
  EXPECT_FALSE(checkScope(Caller{"alice", "alice", nullptr, false, std::nullopt}, call, settings));
  Message list;
  list.method = "tools/list";
  EXPECT_FALSE(checkScope(Caller{"s", "i s", nullptr, false, ScopeGrant{std::nullopt, ""}}, list, settings));
}

}  // namespace
}  // namespace kelvane
