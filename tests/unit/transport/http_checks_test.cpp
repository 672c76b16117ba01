#include "transport/http_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http_auth.h"

namespace kelvane {
namespace {

// Client "ci-bot" holds the token "abc" (SHA-256 below), "ops" another one.
HTTPSettings settingsForChecks() {
  Result<std::vector<HTTPClient>> clients = parseClients(
      R"({"clients":[{"name":"ops","token_sha256":"e3d5fb0f34f799f6befeb47d5fc507eb3952e3fe8c4674d99f7b7abc7b1f63d6"},)"
      R"({"name":"ci-bot","token_sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})");
  HTTPSettings settings;
  settings.listen = {"127.0.0.1", 8080, true};
  if (clients.ok()) settings.clients = std::move(clients.value());
  settings.allowedOrigins = {"https://app.example.com", "http://localhost:3000"};
  return settings;
}

const std::vector<HTTPHeader> kGoodHeaders = {
    {"Authorization", "Bearer abc"},
    {"Content-Type", "application/json"},
    {"Accept", "application/json, text/event-stream"},
};

// The good request with `changes`: a header named in it, in any case,
// replaces the good one of that name (an empty value removes it), other
// headers are added.
struct Request {
  std::string_view method = "POST";
  std::string_view target = "/mcp";
  std::vector<HTTPHeader> changes;
  std::uint64_t bodyBytes = 100;
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

RequestHead headOf(const Request& request) {
  RequestHead head{request.method, request.target, {}, request.bodyBytes};
  for (const HTTPHeader& good : kGoodHeaders) {
    bool replaced = false;
    for (const HTTPHeader& change : request.changes) replaced = replaced || sameName(change.name, good.name);
    if (!replaced) head.headers.push_back(good);
  }
  for (const HTTPHeader& change : request.changes) {
    if (!change.value.empty()) head.headers.push_back(change);
  }
  return head;
}

std::string described(const HTTPRefusal& refusal) {
  std::string out = std::to_string(refusal.status) + " " + std::to_string(refusal.code);
  for (const auto& [name, value] : refusal.headers) out += ", " + name + ": " + value;
  return out;
}

// The head as the endpoint checks it: where it goes, who sent it (the
// clients file's tokens), then its content. The refusal, or "health" or
// "admitted <client>".
std::variant<HTTPRefusal, std::string> checked(const Request& request) {
  static const HTTPSettings settings = settingsForChecks();
  static StaticTokens clients(settings.clients, ToolAccess());
  const RequestHead head = headOf(request);
  HeadDecision decided = checkHead(head, settings);
  if (std::holds_alternative<HealthCheck>(decided)) return "health";
  if (auto* refusal = std::get_if<HTTPRefusal>(&decided)) return std::move(*refusal);
  std::optional<Admission> admission;
  clients.admit(head, [&admission](Admission admitted) { admission = std::move(admitted); });
  if (!admission) return "no answer from the authenticator";
  if (auto* refusal = std::get_if<HTTPRefusal>(&*admission)) return std::move(*refusal);
  if (std::optional<HTTPRefusal> refusal = checkContent(head, settings)) return std::move(*refusal);
  return "admitted " + std::get<Caller>(*admission).name;
}

// "<status> <code>" and the extra headers of a refusal, else what checked() says.
std::string decision(const Request& request) {
  std::variant<HTTPRefusal, std::string> decided = checked(request);
  if (auto* refusal = std::get_if<HTTPRefusal>(&decided)) return described(*refusal);
  return std::get<std::string>(decided);
}

constexpr std::uint64_t kOneMiB = 1024 * 1024;

TEST(HTTPChecks, FirstFailingCheckDecides) {
  // Breaks every rule of the head: each case below mends one more, in order.
  const std::vector<HTTPHeader> allWrong = {{"Origin", "https://evil.example"},
                                            {"Authorization", "Bearer wrong"},
                                            {"Content-Type", "text/plain"},
                                            {"Accept", "text/html"}};
  // The wrong headers but those named, which the good request's own replace.
  auto without = [&](std::initializer_list<std::string_view> mended) {
    std::vector<HTTPHeader> headers;
    for (const HTTPHeader& h : allWrong) {
      bool keep = true;
      for (std::string_view name : mended) keep = keep && h.name != name;
      if (keep) headers.push_back(h);
    }
    return headers;
  };
  struct Case {
    Request request;
    std::string expected;
  };
  const Case cases[] = {
      {{"GET", "/elsewhere", allWrong, kOneMiB + 1}, "403 -32600"},
      {{"GET", "/elsewhere", without({"Origin"}), kOneMiB + 1}, "404 -32600"},
      {{"GET", "/mcp", without({"Origin"}), kOneMiB + 1}, "405 -32600, Allow: POST"},
      {{"POST", "/mcp", without({"Origin"}), kOneMiB + 1}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", without({"Origin", "Authorization"}), kOneMiB + 1}, "413 -32600"},
      {{"POST", "/mcp", without({"Origin", "Authorization"}), kOneMiB}, "415 -32600"},
      {{"POST", "/mcp", without({"Origin", "Authorization", "Content-Type"}), kOneMiB}, "406 -32600"},
      {{"POST", "/mcp", without({"Origin", "Authorization", "Content-Type", "Accept"}), kOneMiB}, "admitted ci-bot"},
      // /healthz is decided before everything else.
      {{"GET", "/healthz", allWrong, kOneMiB + 1}, "health"},
      {{"HEAD", "/healthz?probe=1", allWrong}, "health"},
      {{"POST", "/healthz", allWrong}, "405 -32600, Allow: GET, HEAD"},
      {{"get", "/healthz", {}}, "405 -32600, Allow: GET, HEAD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decision(c.request), c.expected)
        << c.request.method << " " << c.request.target << " " << c.request.changes.size();
  }
}

TEST(HTTPChecks, EachCheckOnItsOwn) {
  struct Case {
    Request request;
    std::string expected;
  };
  const std::string ok = "admitted ci-bot";
  const Case cases[] = {
      {{}, ok},
      // Paths and methods: a query string on /mcp is ignored; nothing else is /mcp.
      {{"POST", "/mcp?x=1&y", {}}, ok},
      {{"POST", "/mcp/", {}}, "404 -32600"},
      {{"POST", "/MCP", {}}, "404 -32600"},
      {{"POST", "/healthz/", {}}, "404 -32600"},
      {{"POST", "", {}}, "404 -32600"},
      {{"post", "/mcp", {}}, "405 -32600, Allow: POST"},
      {{"PUT", "/mcp", {}}, "405 -32600, Allow: POST"},
      {{"DELETE", "/mcp", {}}, "405 -32600, Allow: POST"},
      // Origin: absent passes; present, it must be one of the list exactly.
      {{"POST", "/mcp", {{"Origin", "https://app.example.com"}}}, ok},
      {{"POST", "/mcp", {{"origin", "http://localhost:3000"}}}, ok},
      {{"POST", "/mcp", {{"Origin", "https://APP.example.com"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Origin", "https://app.example.com/"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Origin", "null"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Origin", " "}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Origin", "https://app.example.com"}, {"ORIGIN", "https://app.example.com"}}}, "403 -32600"},
      // The endpoint's own origin passes when its Host is a loopback name
      // (the listener here is plain HTTP); any other still needs the list.
      {{"POST", "/mcp", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}}, ok},
      {{"POST", "/mcp", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}}}, ok},
      {{"POST", "/mcp", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}}, ok},
      {{"POST", "/mcp", {{"Host", "127.9.9.9"}, {"Origin", "http://127.9.9.9"}}}, ok},
      {{"POST", "/mcp", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Host", "127.0.0.1.evil.example"}, {"Origin", "http://127.0.0.1.evil.example"}}},
       "403 -32600"},
      {{"POST", "/mcp", {{"Host", "127.0.0.1:x"}, {"Origin", "http://127.0.0.1:x"}}}, "403 -32600"},
      {{"POST", "/mcp", {{"Origin", "http://127.0.0.1:8080"}}}, "403 -32600"},
      // The token.
      {{"POST", "/mcp", {{"authorization", "bearer abc"}}}, ok},
      {{"POST", "/mcp", {{"Authorization", "BEARER   abc  "}}}, ok},
      {{"POST", "/mcp", {{"Authorization", "Bearer ci-token-1"}}}, "admitted ops"},
      {{"POST", "/mcp", {{"Authorization", "Bearer abd"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer ABC"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer  "}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearerabc"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Basic abc"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "abc"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer abc"}, {"Authorization", "Bearer abc"}}},
       "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", ""}}}, "401 -32600, WWW-Authenticate: Bearer"},
      // A control byte anywhere makes it no token, not the token before it.
      {{"POST", "/mcp", {{"Authorization", std::string_view("Bearer abc\0junk", 15)}}},
       "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", std::string_view("Bearer abc\0", 11)}}},
       "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer abc\x01"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer a\tbc"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      {{"POST", "/mcp", {{"Authorization", "Bearer abc\x7f"}}}, "401 -32600, WWW-Authenticate: Bearer"},
      // The size: exactly 1 MiB passes.
      {{"POST", "/mcp", {}, 0}, ok},
      {{"POST", "/mcp", {}, kOneMiB}, ok},
      {{"POST", "/mcp", {}, kOneMiB + 1}, "413 -32600"},
      // Content-Type.
      {{"POST", "/mcp", {{"Content-Type", "application/json; charset=utf-8"}}}, ok},
      {{"POST", "/mcp", {{"content-type", "Application/JSON;charset=UTF-8"}}}, ok},
      {{"POST", "/mcp", {{"Content-Type", " application/json "}}}, ok},
      {{"POST", "/mcp", {{"Content-Type", "text/json"}}}, "415 -32600"},
      {{"POST", "/mcp", {{"Content-Type", "application/json-seq"}}}, "415 -32600"},
      {{"POST", "/mcp", {{"Content-Type", "application/jsonx; charset=utf-8"}}}, "415 -32600"},
      {{"POST", "/mcp", {{"Content-Type", "application/*"}}}, "415 -32600"},
      {{"POST", "/mcp", {{"Content-Type", ""}}}, "415 -32600"},
      {{"POST", "/mcp", {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}}, "415 -32600"},
      // Accept: absent passes; present, it must allow JSON, parameters ignored.
      {{"POST", "/mcp", {{"Accept", ""}}}, ok},
      {{"POST", "/mcp", {{"Accept", "text/event-stream,APPLICATION/JSON"}}}, ok},
      {{"POST", "/mcp", {{"Accept", "application/*"}}}, ok},
      {{"POST", "/mcp", {{"Accept", "*/*;q=0.1"}}}, ok},
      {{"POST", "/mcp", {{"Accept", "application/json;q=0"}}}, ok},
      {{"POST", "/mcp", {{"Accept", "text/event-stream"}, {"accept", "application/json"}}}, ok},
      {{"POST", "/mcp", {{"Accept", "text/event-stream"}}}, "406 -32600"},
      {{"POST", "/mcp", {{"Accept", "text/*, application/jsonl"}}}, "406 -32600"},
      {{"POST", "/mcp", {{"Accept", " , "}}}, "406 -32600"},
      {{"POST", "/mcp", {{"Accept", "text/event-stream"}, {"Accept", "text/html"}}}, "406 -32600"},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.request.method) + " " + std::string(c.request.target);
    for (const HTTPHeader& h : c.request.changes) label += " | " + std::string(h.name) + ": " + std::string(h.value);
    EXPECT_EQ(decision(c.request), c.expected) << label;
  }
}

TEST(HTTPChecks, RefusalBodies) {
  struct Case {
    Request request;
    std::string body;
  };
  const Case cases[] = {
      {{"POST", "/mcp", {{"Origin", "https://evil.example"}}},
       R"({"error":{"code":-32600,"message":"origin not allowed"},"id":null,"jsonrpc":"2.0"})"},
      {{"POST", "/", {}},
       R"({"error":{"code":-32600,"message":"not found: the MCP endpoint is /mcp"},"id":null,"jsonrpc":"2.0"})"},
      {{"GET", "/mcp", {}},
       R"({"error":{"code":-32600,"message":"method not allowed: /mcp takes POST"},"id":null,"jsonrpc":"2.0"})"},
      {{"PUT", "/healthz", {}},
       R"({"error":{"code":-32600,"message":"method not allowed: /healthz takes GET or HEAD"},"id":null,"jsonrpc":"2.0"})"},
      {{"POST", "/mcp", {{"Authorization", ""}}},
       R"({"error":{"code":-32600,"message":"missing or unknown bearer token"},"id":null,"jsonrpc":"2.0"})"},
      {{"POST", "/mcp", {}, kOneMiB + 1},
       R"({"error":{"code":-32600,"message":"request body exceeds 1048576 bytes"},"id":null,"jsonrpc":"2.0"})"},
      {{"POST", "/mcp", {{"Content-Type", "text/plain"}}},
       R"({"error":{"code":-32600,"message":"Content-Type is not application/json"},"id":null,"jsonrpc":"2.0"})"},
      {{"POST", "/mcp", {{"Accept", "text/html"}}},
       R"({"error":{"code":-32600,"message":"Accept does not allow application/json"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    std::variant<HTTPRefusal, std::string> decided = checked(c.request);
    ASSERT_TRUE(std::holds_alternative<HTTPRefusal>(decided)) << c.body;
    EXPECT_EQ(refusalBody(std::get<HTTPRefusal>(decided), RawJSON{}), c.body + "\n");
  }
  // The id of a body that was read, written as it stood.
  const HTTPRefusal mismatch{400, -32020, "Mcp-Method header is missing or differs from the body", {}};
  EXPECT_EQ(
      refusalBody(mismatch, RawJSON{"7"}),
      R"({"error":{"code":-32020,"message":"Mcp-Method header is missing or differs from the body"},"id":7,"jsonrpc":"2.0"})"
      "\n");
  EXPECT_EQ(
      refusalBody(mismatch, RawJSON{R"( "a\"b" )"}),
      R"({"error":{"code":-32020,"message":"Mcp-Method header is missing or differs from the body"},"id":"a\"b","jsonrpc":"2.0"})"
      "\n");
}

TEST(HTTPChecks, HeaderValueDecoding) {
  struct Case {
    std::string_view value;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"tools/call", "tools/call"},
      {"a b", "a b"},
      {"", ""},
      {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, \xE4\xB8\x96\xE7\x95\x8C"},
      {"=?base64?YWJj?=", "abc"},
      {"=?base64?YQ==?=", "a"},
      {"=?base64?YWI=?=", "ab"},
      {"=?base64?IA==?=", " "},
      {"=?base64?"
       "?=",
       ""},
      {"=?base64?+/+/?=", "\xFB\xFF\xBF"},
      // Not canonical: bits set past the last byte, padding missing or misplaced.
      {"=?base64?YR==?=", std::nullopt},
      {"=?base64?YWJ=?=", std::nullopt},
      {"=?base64?YQ?=", std::nullopt},
      {"=?base64?YQ=?=", std::nullopt},
      {"=?base64?Y===?=", std::nullopt},
      {"=?base64?====?=", std::nullopt},
      {"=?base64?YW=j?=", std::nullopt},
      {"=?base64?YQ==YWJj?=", std::nullopt},
      // Not standard Base64.
      {"=?base64?-_-_?=", std::nullopt},
      {"=?base64?YW Jj?=", std::nullopt},
      {"=?base64?YWJj\n?=", std::nullopt},
      // Markers in another case, or incomplete: a plain value.
      {"=?BASE64?YWJj?=", "=?BASE64?YWJj?="},
      {"=?base64?YWJj", "=?base64?YWJj"},
      {"=?base64?=", "=?base64?="},
      // A plain value holds printable ASCII only.
      {"Hello, \xE4\xB8\x96\xE7\x95\x8C", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7F", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeHeaderValue(c.value), c.decoded) << c.value;
}

// "ok", or "<status> <code> <message>".
std::string eraOutcome(const std::vector<HTTPHeader>& headers, const BodyClaims& body) {
  RequestHead head{"POST", "/mcp", headers, 10};
  std::optional<HTTPRefusal> refusal = checkEraHeaders(head, body);
  if (!refusal) return "ok";
  return std::to_string(refusal->status) + " " + std::to_string(refusal->code) + " " + refusal->message;
}

TEST(HTTPChecks, ModernHeadersMustAgreeWithTheBody) {
  const BodyClaims call{true, "2026-07-28", "tools/call", "delete_app"};
  const BodyClaims list{true, "2026-07-28", "tools/list", std::nullopt};
  const BodyClaims worldCall{true, "2026-07-28", "tools/call", "Hello, \xE4\xB8\x96\xE7\x95\x8C"};
  const BodyClaims versionNotText{true, std::nullopt, "tools/list", std::nullopt};
  const BodyClaims nameNotText{true, "2026-07-28", "tools/call", std::nullopt};
  const HTTPHeader version{"MCP-Protocol-Version", "2026-07-28"}, method{"Mcp-Method", "tools/call"},
      name{"Mcp-Name", "delete_app"};
  const std::string badVersion = "400 -32020 MCP-Protocol-Version header is missing or differs from the body";
  const std::string badMethod = "400 -32020 Mcp-Method header is missing or differs from the body";
  const std::string badName = "400 -32020 Mcp-Name header is missing or differs from the body";
  struct Case {
    std::vector<HTTPHeader> headers;
    const BodyClaims* body;
    std::string expected;
  };
  const Case cases[] = {
      {{version, method, name}, &call, "ok"},
      {{{"mcp-protocol-version", "2026-07-28"}, {"MCP-METHOD", "tools/call"}, {"mcp-name", "delete_app"}}, &call, "ok"},
      {{{"MCP-Protocol-Version", "=?base64?MjAyNi0wNy0yOA==?="}, {"Mcp-Method", "=?base64?dG9vbHMvY2FsbA==?="}, name},
       &call,
       "ok"},
      {{version, {"Mcp-Method", "tools/list"}}, &list, "ok"},
      {{version, {"Mcp-Method", "tools/list"}, {"Mcp-Name", "ignored"}}, &list, "ok"},
      {{version, method, {"Mcp-Name", "=?base64?SGVsbG8sIOS4lueVjA==?="}}, &worldCall, "ok"},
      // The first header that fails is named.
      {{}, &call, badVersion},
      {{method, name}, &call, badVersion},
      {{{"MCP-Protocol-Version", "2025-06-18"}, method, name}, &call, badVersion},
      {{{"MCP-Protocol-Version", "2026-07-28 "}, method, name}, &call, badVersion},
      {{version, version, method, name}, &call, badVersion},
      {{{"MCP-Protocol-Version", "=?base64?MjAyNi0wNy0yOB==?="}, method, name}, &call, badVersion},
      {{version, method, name}, &versionNotText, badVersion},
      {{version, name}, &call, badMethod},
      {{version, {"Mcp-Method", "tools/list"}, name}, &call, badMethod},
      {{version, {"Mcp-Method", "Tools/Call"}, name}, &call, badMethod},
      {{version,
        {
            "Mcp-Method",
            "=?base64?dG9vbHMvY2FsbA?=",
        },
        name},
       &call,
       badMethod},
      {{version, method}, &call, badName},
      {{version, method, {"Mcp-Name", "restart_app"}}, &call, badName},
      {{version, method, name, {"mcp-name", "delete_app"}}, &call, badName},
      {{version, method, {"Mcp-Name", "Hello, \xE4\xB8\x96\xE7\x95\x8C"}}, &worldCall, badName},
      {{version, method, {"Mcp-Name", "=?base64?SGVsbG8sIOS4lueVjB==?="}}, &worldCall, badName},
      {{version, method, {"Mcp-Name", "=?base64?SGVsbG8?=?="}}, &worldCall, badName},
      {{version, method, name}, &nameNotText, badName},
  };
  for (const Case& c : cases) {
    std::string label = c.body->method;
    for (const HTTPHeader& h : c.headers) label += " | " + std::string(h.name) + ": " + std::string(h.value);
    EXPECT_EQ(eraOutcome(c.headers, *c.body), c.expected) << label;
  }
}

TEST(HTTPChecks, LegacyVersionHeader) {
  const BodyClaims legacy{false, std::nullopt, "tools/call", "delete_app"};
  const std::string refused = "400 -32600 MCP-Protocol-Version header is not 2025-06-18";
  const std::string missingClaim =
      "400 -32602 invalid params: _meta \"io.modelcontextprotocol/protocolVersion\" is missing: it must be a string";
  struct Case {
    std::vector<HTTPHeader> headers;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "ok"},
      {{{"MCP-Protocol-Version", "2025-06-18"}}, "ok"},
      {{{"mcp-protocol-version", "=?base64?MjAyNS0wNi0xOA==?="}}, "ok"},
      // The modern headers are not compared on a legacy request.
      {{{"Mcp-Method", "tools/list"}, {"Mcp-Name", "status"}}, "ok"},
      // A header of the 2026-07-28 era makes the request modern: its body
      // left out the claim.
      {{{"MCP-Protocol-Version", "2026-07-28"}}, missingClaim},
      {{{"MCP-Protocol-Version", "=?base64?MjAyNi0wNy0yOA==?="}}, missingClaim},
      {{{"MCP-Protocol-Version", "2027-01-01"}}, missingClaim},
      {{{"MCP-Protocol-Version", "2026-07-27"}}, refused},
      {{{"MCP-Protocol-Version", "2025-11-25"}}, "ok"},
      {{{"MCP-Protocol-Version", "2026-07-28x"}}, refused},
      {{{"MCP-Protocol-Version", "2026-07-28"}, {"MCP-Protocol-Version", "2026-07-28"}}, refused},
      {{{"MCP-Protocol-Version", "2025-03-26"}}, refused},
      {{{"MCP-Protocol-Version", ""}}, refused},
      {{{"MCP-Protocol-Version", "=?base64?MjAyNS0wNi0xOA?=?="}}, refused},
      {{{"MCP-Protocol-Version", "2025-06-18"}, {"MCP-Protocol-Version", "2025-06-18"}}, refused},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const HTTPHeader& h : c.headers) label += std::string(h.name) + ": " + std::string(h.value) + " | ";
    EXPECT_EQ(eraOutcome(c.headers, legacy), c.expected) << label;
  }
}

}  // namespace
}  // namespace kelvane
