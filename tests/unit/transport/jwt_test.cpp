#include "transport/jwt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/text.h"

namespace kelvane {
namespace {

// Keys and signatures come from the openssl command, not from the code under
// test, so that a fault shared by signer and verifier cannot hide.
class ForgedTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "jwt_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    generate("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    generate("small", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    generate("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    generate("ed", "-algorithm ED25519");
  }
  static void TearDownTestSuite() {
    const std::string remove = "rm -rf '" + *dir_ + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
    delete dir_;
  }

  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  // The command's standard output; the test fails when it fails.
  static std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
  }

  static void generate(const std::string& name, const std::string& options) {
    run("openssl genpkey " + options + " -out '" + path(name) + "' 2>/dev/null");
  }

  static std::string publicDER(const std::string& name) {
    return run("openssl pkey -in '" + path(name) + "' -pubout -outform DER");
  }

  static std::string publicPEM(const std::string& name) { return run("openssl pkey -in '" + path(name) + "' -pubout"); }

  static std::string rsaJWK(const std::string& name, const std::string& kid, const std::string& more = "") {
    std::string modulus = run("openssl rsa -in '" + path(name) + "' -noout -modulus");
    modulus = std::string(trimBytes(modulus.substr(modulus.find('=') + 1), "\n"));
    return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + encodeBase64URL(*decodeHex(asciiLowerHex(modulus))) +
           R"(","e":"AQAB")" + more + "}";
  }

  static std::string asciiLowerHex(std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }

  static std::string ecJWK(const std::string& kid) {
    const std::string der = publicDER("ec");
    const std::string point = der.substr(der.size() - 64);
    return R"({"kty":"EC","crv":"P-256","kid":")" + kid + R"(","x":")" + encodeBase64URL(point.substr(0, 32)) +
           R"(","y":")" + encodeBase64URL(point.substr(32)) + "\"}";
  }

  static std::string edJWK(const std::string& kid) {
    const std::string der = publicDER("ed");
    return R"({"kty":"OKP","crv":"Ed25519","kid":")" + kid + R"(","x":")" +
           encodeBase64URL(der.substr(der.size() - 32)) + "\"}";
  }

  // An ECDSA signature in DER (SEQUENCE of two INTEGERs) as JWS's r||s.
  static std::string rawOfDER(const std::string& der) {
    std::size_t at = 2;
    std::string raw;
    for (int i = 0; i < 2; ++i) {
      const std::size_t length = static_cast<unsigned char>(der[at + 1]);
      std::string number = der.substr(at + 2, length);
      while (number.size() > 32) number.erase(0, 1);
      raw += std::string(32 - number.size(), '\0') + number;
      at += 2 + length;
    }
    return raw;
  }

  // Signs `input` as `how` says with key `key`, by the openssl command.
  static std::string sign(const std::string& how, const std::string& key, const std::string& input) {
    const std::string in = path("input");
    std::ofstream(in, std::ios::binary) << input;
    const std::string k = "'" + path(key) + "'";
    if (how == "RS256") return run("openssl dgst -sha256 -sign " + k + " '" + in + "'");
    if (how == "PS256") {
      return run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign " + k + " '" + in +
                 "'");
    }
    if (how == "ES256") return rawOfDER(sign("ES256-DER", key, input));
    if (how == "ES256-DER") return run("openssl dgst -sha256 -sign " + k + " '" + in + "'");
    if (how == "EdDSA") return run("openssl pkeyutl -sign -rawin -inkey " + k + " -in '" + in + "'");
    if (how == "HS256-public") {
      // The public key's PEM as an HMAC secret: the classic confusion.
      std::string hex;
      for (unsigned char c : publicPEM(key)) appendHex(hex, c, 2);
      return run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex + " -binary '" + in + "'");
    }
    if (how == "none") return "";
    ADD_FAILURE() << how;
    return "";
  }

  static std::string token(const std::string& header, const std::string& claims, const std::string& how,
                           const std::string& key) {
    const std::string input = encodeBase64URL(header) + "." + encodeBase64URL(claims);
    return input + "." + encodeBase64URL(sign(how, key, input));
  }

  static std::vector<JWK> keySet() {
    const std::string text = R"({"keys":[)" + rsaJWK("rsa", "rsa") + "," +
                             rsaJWK("rsa", "rsa-rs", R"(,"alg":"RS256")") + "," + ecJWK("ec") + "," + edJWK("ed") +
                             "," + rsaJWK("small", "small") + "," + rsaJWK("rsa", "enc", R"(,"use":"enc")") + "]}";
    std::optional<std::vector<JWK>> keys = parseJWKS(text);
    EXPECT_TRUE(keys);
    return keys ? std::move(*keys) : std::vector<JWK>{};
  }

  static std::string* dir_;
};

std::string* ForgedTokens::dir_ = nullptr;

constexpr std::int64_t kNow = 1800000000;
const std::vector<std::string> kTypes = {"at+jwt", "application/at+jwt"};
const std::vector<std::string> kAudiences = {"https://mcp.example/mcp", "api://kelvane"};

std::string verdict(std::string_view token, const std::vector<JWK>& keys) {
  std::variant<ParsedJWT, TokenFault> parsed = parseJWT(token, kTypes);
  if (auto* fault = std::get_if<TokenFault>(&parsed)) return std::string(faultName(*fault));
  if (std::optional<TokenFault> fault = verifySignature(std::get<ParsedJWT>(parsed), keys)) {
    return std::string(faultName(*fault));
  }
  std::variant<TokenIdentity, TokenFault> identity =
      checkClaims(std::move(std::get<ParsedJWT>(parsed)), {"https://as.example", &kAudiences, kNow});
  if (auto* fault = std::get_if<TokenFault>(&identity)) return std::string(faultName(*fault));
  const TokenIdentity& who = std::get<TokenIdentity>(identity);
  std::string out = "ok " + who.subject;
  for (const std::string& scope : who.scopes) out += " " + scope;
  return out;
}

std::string header(const std::string& alg, const std::string& kid, const std::string& more = "") {
  return R"({"typ":"at+jwt","alg":")" + alg + "\"" + (kid.empty() ? "" : R"(,"kid":")" + kid + "\"") + more + "}";
}

std::string claims(const std::string& more = "", std::int64_t exp = kNow + 300) {
  return R"({"iss":"https://as.example","sub":"u1","aud":"https://mcp.example/mcp","exp":)" + std::to_string(exp) +
         R"(,"iat":)" + std::to_string(kNow) + R"(,"scope":"kelvane:read")" + more + "}";
}

TEST_F(ForgedTokens, EachIsRefusedForItsReason) {
  const std::vector<JWK> keys = keySet();
  const std::string good = claims();
  struct Case {
    std::string label;
    std::string token;
    std::string expected;
  };
  const std::string validRS = token(header("RS256", "rsa"), good, "RS256", "rsa");
  std::string tampered = validRS;
  tampered.replace(tampered.find('.') + 1, tampered.find('.', tampered.find('.') + 1) - tampered.find('.') - 1,
                   encodeBase64URL(claims(R"(,"x":1)")));
  const Case cases[] = {
      {"RS256", validRS, "ok u1 kelvane:read"},
      {"PS256", token(header("PS256", "rsa"), good, "PS256", "rsa"), "ok u1 kelvane:read"},
      {"ES256 r||s", token(header("ES256", "ec"), good, "ES256", "ec"), "ok u1 kelvane:read"},
      {"EdDSA", token(header("EdDSA", "ed"), good, "EdDSA", "ed"), "ok u1 kelvane:read"},
      {"no kid: the key that fits", token(header("EdDSA", ""), good, "EdDSA", "ed"), "ok u1 kelvane:read"},
      {"typ in another case", token(R"({"typ":"AT+JWT","alg":"RS256","kid":"rsa"})", good, "RS256", "rsa"),
       "ok u1 kelvane:read"},
      {"scp array, aud array",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":["x","api://kelvane"],"exp":)" +
                 std::to_string(kNow + 300) + R"(,"scp":["a","b"]})",
             "RS256", "rsa"),
       "ok u1 a b"},
      {"aud with case and slash",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"HTTPS://MCP.Example/mcp/","exp":)" +
                 std::to_string(kNow + 300) + "}",
             "RS256", "rsa"),
       "ok u1"},
      {"client_credentials: client_id names it",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","client_id":"svc","aud":"api://kelvane","exp":)" +
                 std::to_string(kNow + 300) + "}",
             "RS256", "rsa"),
       "ok svc"},
      // Algorithms.
      {"alg none", token(header("none", ""), good, "none", "rsa"), "algorithm"},
      {"HS256 with the public key as secret", token(header("HS256", "rsa"), good, "HS256-public", "rsa"), "algorithm"},
      {"RS512", token(header("RS512", "rsa"), good, "RS256", "rsa"), "algorithm"},
      {"alg that does not fit the kty", token(header("ES256", "rsa"), good, "ES256", "ec"), "key mismatch"},
      {"alg that the JWK's own alg refuses", token(header("PS256", "rsa-rs"), good, "PS256", "rsa"), "key mismatch"},
      {"a key for encryption", token(header("RS256", "enc"), good, "RS256", "rsa"), "unknown key"},
      {"RSA key under 2048 bits", token(header("RS256", "small"), good, "RS256", "small"), "unknown key"},
      {"unknown kid", token(header("RS256", "other"), good, "RS256", "rsa"), "unknown key"},
      {"claims changed after signing", tampered, "signature"},
      {"ES256 signature in DER", token(header("ES256", "ec"), good, "ES256-DER", "ec"), "signature"},
      {"signed by another key", token(header("RS256", "rsa"), good, "RS256", "small"), "signature"},
      // Header members.
      {"crit", token(header("RS256", "rsa", R"(,"crit":["exp"])"), good, "RS256", "rsa"), "crit"},
      {"jku", token(header("RS256", "rsa", R"(,"jku":"https://evil.example/jwks")"), good, "RS256", "rsa"),
       "embedded key"},
      {"x5u", token(header("RS256", "rsa", R"(,"x5u":"https://evil.example/c")"), good, "RS256", "rsa"),
       "embedded key"},
      {"jwk", token(header("RS256", "rsa", R"(,"jwk":{"kty":"RSA"})"), good, "RS256", "rsa"), "embedded key"},
      {"typ JWT not accepted", token(R"({"typ":"JWT","alg":"RS256","kid":"rsa"})", good, "RS256", "rsa"), "typ"},
      {"typ absent", token(R"({"alg":"RS256","kid":"rsa"})", good, "RS256", "rsa"), "typ"},
      // Claims.
      {"wrong iss",
       token(
           header("RS256", "rsa"),
           R"({"iss":"https://as.example/","sub":"u1","aud":"api://kelvane","exp":)" + std::to_string(kNow + 300) + "}",
           "RS256", "rsa"),
       "issuer"},
      {"wrong aud",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"https://other.example/mcp","exp":)" +
                 std::to_string(kNow + 300) + "}",
             "RS256", "rsa"),
       "audience"},
      {"aud of another path",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"https://mcp.example/MCP","exp":)" +
                 std::to_string(kNow + 300) + "}",
             "RS256", "rsa"),
       "audience"},
      {"expired beyond the skew", token(header("RS256", "rsa"), claims("", kNow - 61), "RS256", "rsa"), "expired"},
      {"expired within the skew", token(header("RS256", "rsa"), claims("", kNow - 59), "RS256", "rsa"),
       "ok u1 kelvane:read"},
      {"nbf beyond the skew",
       token(header("RS256", "rsa"), claims(",\"nbf\":" + std::to_string(kNow + 61)), "RS256", "rsa"), "not yet valid"},
      {"nbf within the skew",
       token(header("RS256", "rsa"), claims(",\"nbf\":" + std::to_string(kNow + 59)), "RS256", "rsa"),
       "ok u1 kelvane:read"},
      {"iat beyond the skew",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"api://kelvane","exp":)" + std::to_string(kNow + 300) +
                 R"(,"iat":)" + std::to_string(kNow + 61) + "}",
             "RS256", "rsa"),
       "issued in the future"},
      {"exp missing",
       token(header("RS256", "rsa"), R"({"iss":"https://as.example","sub":"u1","aud":"api://kelvane"})", "RS256",
             "rsa"),
       "claims"},
      {"exp a string",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"api://kelvane","exp":"1900000000"})", "RS256", "rsa"),
       "claims"},
      {"scope not a string",
       token(header("RS256", "rsa"),
             R"({"iss":"https://as.example","sub":"u1","aud":"api://kelvane","scope":["kelvane:read"],"exp":)" +
                 std::to_string(kNow + 300) + "}",
             "RS256", "rsa"),
       "claims"},
      // Exact JSON.
      {"duplicate header member",
       token(R"({"typ":"at+jwt","alg":"RS256","alg":"none","kid":"rsa"})", good, "RS256", "rsa"), "header JSON"},
      {"duplicate claim", token(header("RS256", "rsa"), claims(R"(,"iss":"https://as.example")"), "RS256", "rsa"),
       "claims JSON"},
      {"duplicate claim through an escape",
       token(header("RS256", "rsa"), claims(R"(,"\u0073ub":"admin")"), "RS256", "rsa"), "claims JSON"},
      {"duplicate inside a nested claim",
       token(header("RS256", "rsa"), claims(R"(,"realm_access":{"roles":["a"],"roles":["admin"]})"), "RS256", "rsa"),
       "claims JSON"},
      {"claim names in another case",
       token(
           header("RS256", "rsa"),
           R"({"ISS":"https://as.example","sub":"u1","aud":"api://kelvane","exp":)" + std::to_string(kNow + 300) + "}",
           "RS256", "rsa"),
       "issuer"},
      {"header names in another case", token(R"({"typ":"at+jwt","ALG":"RS256","kid":"rsa"})", good, "RS256", "rsa"),
       "algorithm"},
      {"header is null", token("null", good, "RS256", "rsa"), "header JSON"},
      {"garbage after the header", token(header("RS256", "rsa") + "x", good, "RS256", "rsa"), "header JSON"},
      {"garbage after the claims", token(header("RS256", "rsa"), good + "}", "RS256", "rsa"), "claims JSON"},
      // The compact form.
      {"padded base64", validRS + "=", "malformed"},
      {"standard base64 alphabet", "+" + validRS.substr(1), "malformed"},
      {"a fourth segment", validRS + ".x", "malformed"},
      {"two segments", validRS.substr(0, validRS.rfind('.')), "malformed"},
      {"empty signature", validRS.substr(0, validRS.rfind('.') + 1), "malformed"},
      {"empty", "", "malformed"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.token, keys), c.expected) << c.label;
}

TEST_F(ForgedTokens, KeysOfTheSet) {
  struct Case {
    std::string label;
    std::string jwk;
    std::string expected;
  };
  const Case cases[] = {
      {"RSA", rsaJWK("rsa", "a"), "ok"},
      {"RSA naming RS256", rsaJWK("rsa", "a", R"(,"alg":"RS256","use":"sig","key_ops":["verify"])"), "ok"},
      {"P-256", ecJWK("b"), "ok"},
      {"Ed25519", edJWK("c"), "ok"},
      {"RSA 1024", rsaJWK("small", "d"), "key too small"},
      {"use enc", rsaJWK("rsa", "e", R"(,"use":"enc")"), "key unusable"},
      {"key_ops without verify", rsaJWK("rsa", "e", R"(,"key_ops":["encrypt"])"), "key unusable"},
      {"alg of another kty", rsaJWK("rsa", "f", R"(,"alg":"ES256")"), "key mismatch"},
      {"alg HS256", rsaJWK("rsa", "f", R"(,"alg":"HS256")"), "key mismatch"},
      {"symmetric key", R"({"kty":"oct","k":"c2VjcmV0"})", "key unusable"},
      {"P-384", R"({"kty":"EC","crv":"P-384","x":"AA","y":"AA"})", "key unusable"},
      {"P-256 point off the curve",
       R"({"kty":"EC","crv":"P-256","x":")" + encodeBase64URL(std::string(32, '\1')) + R"(","y":")" +
           encodeBase64URL(std::string(32, '\2')) + "\"}",
       "key unusable"},
      {"Ed25519 of the wrong length", R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})", "key unusable"},
  };
  for (const Case& c : cases) {
    std::optional<JSONValue> value = parseJSON(c.jwk);
    ASSERT_TRUE(value) << c.label;
    std::variant<JWK, TokenFault> key = parseJWK(*value);
    const std::string got = std::holds_alternative<JWK>(key) ? "ok" : std::string(faultName(std::get<TokenFault>(key)));
    EXPECT_EQ(got, c.expected) << c.label;
  }
  EXPECT_FALSE(parseJWKS(R"({"key":[]})"));
  EXPECT_EQ(keySet().size(), 4u);  // the small and the encryption keys are left out
}

}  // namespace
}  // namespace kelvane
