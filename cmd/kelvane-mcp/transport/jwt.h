// JWT access tokens (RFC 9068) as this server checks them: the header and
// the claims read exactly, the signature with OpenSSL under a key of the
// issuer's set, the algorithm following the key and never the token. Pure
// functions: the keys come from oauth_keys, the time from the caller.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace kelvane {

// What a valid access token proves.
struct TokenIdentity {
  std::string issuer;
  std::string subject;  // sub, or client_id for a token no user is behind
  std::vector<std::string> scopes;
  JSONObject claims;         // every claim, for the clients file's rules
  std::int64_t expires = 0;  // exp, in seconds since the epoch
};

enum class JWTAlg { RS256, PS256, ES256, EdDSA };

// One signing key of the issuer's set.
struct JWK {
  enum class Kind { RSA, P256, Ed25519 };
  std::string kid;  // empty when the key names none
  Kind kind = Kind::RSA;
  std::optional<JWTAlg> alg;  // the key's own alg, when it names one
  std::shared_ptr<EVP_PKEY> key;
};

// Why a token, or a key, is refused.
enum class TokenFault {
  Malformed,       // not three base64url segments in their one canonical spelling
  HeaderJSON,      // the header is no JSON object, or repeats a member
  ClaimsJSON,      // likewise the claims
  Algorithm,       // alg missing, none, HS*, or one not accepted
  Critical,        // a crit header: no extension is understood
  EmbeddedKey,     // jku, x5u, jwk or x5c: the token names its own key
  Type,            // typ absent or not an accepted type
  UnknownKey,      // no key of the set has the kid (or fits, without one)
  KeyMismatch,     // the key's kty/crv or its own alg does not fit alg
  Signature,       // the signature does not verify
  Issuer,          // iss is not the configured issuer
  Audience,        // aud names none of this server's audiences
  Expired,         // exp is past, beyond the skew
  NotYetValid,     // nbf is ahead, beyond the skew
  IssuedInFuture,  // iat is ahead, beyond the skew
  Claims,          // exp, sub (or client_id) or scope missing or of the wrong type
  KeyUnusable,     // a JWK that is not a verification key of an accepted kind
  KeyTooSmall,     // an RSA key under 2048 bits
};

std::string_view faultName(TokenFault fault);

inline constexpr std::int64_t kClockSkewSeconds = 60;
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxKeysInSet = 64;

// A token taken apart, its signature not yet checked.
struct ParsedJWT {
  JWTAlg alg = JWTAlg::RS256;
  std::optional<std::string> kid;
  std::string_view signingInput;  // into the token: header.claims
  std::string signature;
  JSONObject claims;
};

// Reads `token`: three segments, a header and claims that are each one JSON
// object with no member twice (names compared exactly, after escapes), an
// accepted alg, no crit and no key of its own, a typ among `types` (compared
// without regard to case).
std::variant<ParsedJWT, TokenFault> parseJWT(std::string_view token, const std::vector<std::string>& types);

// The key of `keys` that verifies `token`: the one with its kid, or without
// a kid the first that fits its alg. nullopt: verified. UnknownKey tells the
// caller that a newer set may hold it.
std::optional<TokenFault> verifySignature(const ParsedJWT& token, const std::vector<JWK>& keys);

struct ClaimRules {
  std::string_view issuer;
  const std::vector<std::string>* audiences = nullptr;
  std::int64_t now = 0;  // seconds since the epoch
};

// The identity of a token whose signature verified.
std::variant<TokenIdentity, TokenFault> checkClaims(ParsedJWT token, const ClaimRules& rules);

// One JWK (RFC 7517) of an accepted kind: RSA of 2048 bits or more, EC
// P-256, OKP Ed25519; "use" when present "sig", "key_ops" when present
// holding "verify", "alg" when present an accepted one that fits the kty.
std::variant<JWK, TokenFault> parseJWK(const JSONValue& value);

// The usable keys of a JWK Set, the others left out; nullopt when the text is
// no {"keys":[…]}. At most kMaxKeysInSet are kept.
std::optional<std::vector<JWK>> parseJWKS(std::string_view text);

// `text` as a JSON object read exactly: nullopt when it is no object (null
// included), when anything but white space follows, or when a member name
// comes twice in it or in any object inside it.
std::optional<JSONObject> strictObject(std::string_view text);

// Whether two resource URLs are the same: scheme and host without regard to
// case, one trailing slash ignored; other audiences compare exactly.
bool sameAudience(std::string_view a, std::string_view b);

}  // namespace kelvane
