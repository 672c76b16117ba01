/*
 * Checks signed JWTs and reads the public keys they are checked against. The steps build on one
 * another: parseJWT takes the token apart and screens its header, verifySignature tries it against
 * keys that parseJWKS or parseJWK produced, and checkClaims turns the claims into a TokenIdentity.
 * Claims from parseJWT are unproven until verifySignature has returned nullopt, and checkClaims
 * does not test the signature itself, so a caller must keep that order. Failures come back as a
 * TokenFault, which faultName turns into words. The kAlgs table ties each algorithm to the kind of
 * key it may use.
 */
#include "transport/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cmath>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"

namespace kelvane {
namespace {

// Ties an algorithm to its JOSE name and key kind; algNamed and kindFor both read from these rows.
struct AlgName {
  JWTAlg alg;
  std::string_view name;
  JWK::Kind kind;  // the kind of key it needs
};

// The complete list of accepted algorithms. A name without a row, such as "none" or "HS256", is
// refused in parseJWT.
constexpr AlgName kAlgs[] = {
    {JWTAlg::RS256, "RS256", JWK::Kind::RSA},
    {JWTAlg::PS256, "PS256", JWK::Kind::RSA},
    {JWTAlg::ES256, "ES256", JWK::Kind::P256},
    {JWTAlg::EdDSA, "EdDSA", JWK::Kind::Ed25519},
};

std::optional<JWTAlg> algNamed(std::string_view name) {
  for (const AlgName& row : kAlgs) {
    // An exact comparison, so "rs256" finds nothing.
    if (row.name == name) return row.alg;
  }
  return std::nullopt;
}

JWK::Kind kindFor(JWTAlg alg) {
  for (const AlgName& row : kAlgs) {
    if (row.alg == alg) return row.kind;
  }
  // Reached only for a value that has no row in kAlgs.
  return JWK::Kind::RSA;
}

// Header members that make the token name where its key is.
constexpr std::string_view kEmbeddedKeyMembers[] = {"jku", "x5u", "jwk", "x5c"};

// faultName uses the numeric value of a TokenFault as the index, so these entries must stay in the
// order of the enum, and a new fault needs its name at the matching place.
constexpr std::string_view kFaultNames[] = {
    "malformed", "header JSON",   "claims JSON",          "algorithm", "crit",         "embedded key",
    "typ",       "unknown key",   "key mismatch",         "signature", "issuer",       "audience",
    "expired",   "not yet valid", "issued in the future", "claims",    "key unusable", "key too small",
};

// The pointer refers into the object and is valid only while that object lives unchanged; nullptr
// means the member is absent.
const JSONValue* memberOf(const JSONObject& object, std::string_view name) {
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &found->second;
}

// Gives nullptr both for an absent member and for one of another type. Code that must tell the two
// apart calls memberOf.
const std::string* stringMember(const JSONObject& object, std::string_view name) {
  const JSONValue* value = memberOf(object, name);
  return value != nullptr && value->isString() ? &value->asString() : nullptr;
}

// A NumericDate: a finite JSON number, in whole seconds.
std::optional<std::int64_t> dateMember(const JSONObject& object, std::string_view name, bool& wrongType) {
  const JSONValue* value = memberOf(object, name);
  // Absence is not a type error: wrongType stays as it was. The flag is only ever set here, so one
  // variable can collect the result of several calls.
  if (value == nullptr) return std::nullopt;
  double seconds = 0;
  // The JSON reader keeps integers as a kind of their own, so both kinds have to be accepted as a
  // date.
  if (value->isNumber()) {
    seconds = value->asNumber();
  } else if (value->kind() == JSONValue::Kind::Integer) {
    seconds = static_cast<double>(value->asInteger());
  } else {
    wrongType = true;
    return std::nullopt;
  }
  // Beyond a few thousand years a date means nothing and would not fit.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14) {
    wrongType = true;
    return std::nullopt;
  }
  // The bound above keeps this cast within the range of int64_t. Fractions round down: 1000.9
  // becomes 1000 and -0.5 becomes -1.
  return static_cast<std::int64_t>(std::floor(seconds));
}

void splitSpaces(std::string_view text, std::vector<std::string>& out) {
  std::size_t at = 0;
  // at may equal the size after a trailing space; substr then yields an empty item, which is
  // dropped. "read  write " adds just "read" and "write" to out.
  while (at <= text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::string_view item =
        text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    if (!item.empty()) out.emplace_back(item);
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
}

// scope (space-separated), else scp (the same, or an array of names).
bool readScopes(const JSONObject& claims, std::vector<std::string>& scopes) {
  // A scope member decides alone: when it has the wrong type the claims fail, and scp is not
  // consulted.
  if (const JSONValue* scope = memberOf(claims, "scope")) {
    if (!scope->isString()) return false;
    splitSpaces(scope->asString(), scopes);
    return true;
  }
  const JSONValue* scp = memberOf(claims, "scp");
  // Without either member the token is still acceptable and simply carries no scopes.
  if (scp == nullptr) return true;
  if (scp->isString()) {
    splitSpaces(scp->asString(), scopes);
    return true;
  }
  if (scp->kind() != JSONValue::Kind::Array) return false;
  for (const JSONValue& item : scp->asArray()) {
    if (!item.isString()) return false;
    // Array items are taken whole, not split at spaces. A later bad item can leave some names
    // behind in scopes, which checkClaims discards along with the identity.
    scopes.push_back(item.asString());
  }
  return true;
}

bool audienceMatches(const JSONObject& claims, const std::vector<std::string>& audiences) {
  const JSONValue* aud = memberOf(claims, "aud");
  if (aud == nullptr) return false;
  auto accepted = [&audiences](const JSONValue& value) {
    // An item that is not a string just does not match; it does not spoil an array that also holds
    // an accepted audience.
    if (!value.isString()) return false;
    for (const std::string& audience : audiences) {
      if (sameAudience(value.asString(), audience)) return true;
    }
    return false;
  };
  // aud may be one string or an array, and in an array a single accepted item is enough.
  if (aud->isString()) return accepted(*aud);
  if (aud->kind() != JSONValue::Kind::Array) return false;
  for (const JSONValue& item : aud->asArray()) {
    if (accepted(item)) return true;
  }
  return false;
}

// ---- Keys ---------------------------------------------------------------------

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BuilderFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A null key gives a pointer that tests false, which is how parseJWK learns that no key could be
// built.
std::shared_ptr<EVP_PKEY> shared(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, PKeyFree{}); }

// A base64url member decoded; nullopt when absent or not canonical.
std::optional<std::string> bytesMember(const JSONObject& object, std::string_view name) {
  const std::string* text = stringMember(object, name);
  // An absent member, one of another type and undecodable text all end as nullopt, so callers
  // cannot tell them apart.
  if (text == nullptr) return std::nullopt;
  return decodeBase64URL(*text);
}

std::shared_ptr<EVP_PKEY> fromData(const char* type, OSSL_PARAM_BLD* builder) {
  // The builder only refers to the numbers and buffers pushed into it until this call copies them,
  // so the callers keep those alive until fromData returns.
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder));
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return shared(key);
}

// Builds an RSA public key from the big-endian bytes of its modulus and exponent, the form a JWK
// carries them in. The size of the modulus is judged afterwards in parseJWK.
std::shared_ptr<EVP_PKEY> rsaKey(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, BignumFree> modulus(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BignumFree> exponent(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BuilderFree> builder(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return nullptr;
  }
  return fromData("RSA", builder.get());
}

std::shared_ptr<EVP_PKEY> p256Key(const std::string& x, const std::string& y) {
  constexpr std::size_t kCoordinate = 32;
  // Coordinates must have their full width. A short one is refused, not padded, since joining it
  // to the other would shift the bytes of the point.
  if (x.size() != kCoordinate || y.size() != kCoordinate) return nullptr;
  // The uncompressed point format: a 0x04 byte, then x and y, 65 bytes in all.
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, BuilderFree> builder(OSSL_PARAM_BLD_new());
  // "prime256v1" is OpenSSL's name for the curve JOSE calls P-256.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  return fromData("EC", builder.get());
}

std::shared_ptr<EVP_PKEY> ed25519Key(const std::string& x) {
  // An Ed25519 public key is exactly 32 raw bytes, with no structure around them.
  if (x.size() != 32) return nullptr;
  return shared(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                            x.size()));
}

bool keyOpsAllowVerify(const JSONObject& object) {
  const JSONValue* ops = memberOf(object, "key_ops");
  // Without key_ops the key carries no restriction; once the member is there, it must be an array
  // that includes "verify".
  if (ops == nullptr) return true;
  if (ops->kind() != JSONValue::Kind::Array) return false;
  for (const JSONValue& op : ops->asArray()) {
    if (op.isString() && op.asString() == "verify") return true;
  }
  return false;
}

// ---- Signatures ---------------------------------------------------------------

// ES256 signs with r and s side by side, 32 bytes each; OpenSSL verifies DER.
std::optional<std::string> derOfRawECDSA(std::string_view raw) {
  // Two numbers of 32 bytes each. A signature already in DER form normally has another length and
  // stops here.
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  if (signature == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // On success the signature object takes over r and s, and freeing it frees them too. On failure
  // they still belong to this function, hence the separate calls to BN_free.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(signature, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    return std::nullopt;
  }
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer, which must then go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool verifyWith(JWTAlg alg, EVP_PKEY* key, std::string_view input, std::string_view signature) {
  // Declared outside the branch because signature is made to view it and must stay valid until the
  // final call.
  std::string der;
  if (alg == JWTAlg::ES256) {
    std::optional<std::string> converted = derOfRawECDSA(signature);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  // Owned by the digest context and released with it, so it must not be freed here.
  EVP_PKEY_CTX* keyContext = nullptr;
  // Ed25519 hashes the message as part of its own scheme, and OpenSSL requires a null digest for
  // it.
  const EVP_MD* digest = alg == JWTAlg::EdDSA ? nullptr : EVP_sha256();
  if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, digest, nullptr, key) != 1) return false;
  // PS256 fixes the parameters: a salt as long as the digest, 32 bytes, and MGF1 with SHA-256.
  // They are set before verifying so that a signature with another salt length is refused.
  if (alg == JWTAlg::PS256 && (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
                               EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                               EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, EVP_sha256()) != 1)) {
    return false;
  }
  if (alg == JWTAlg::RS256 && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means that the signature is valid. Zero and negative results are failures, so the value
  // must not be used as a plain truth test.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// A segment's JSON object, read exactly.
std::optional<JSONObject> segmentObject(std::string_view segment, bool& notBase64) {
  std::optional<std::string> text = decodeBase64URL(segment);
  if (!text) {
    // Tells text that did not decode from decoded text that is not a JSON object; both return
    // nullopt, but they lead to different faults.
    notBase64 = true;
    return std::nullopt;
  }
  return strictObject(*text);
}

}  // namespace

std::string_view faultName(TokenFault fault) { return kFaultNames[static_cast<std::size_t>(fault)]; }

std::optional<JSONObject> strictObject(std::string_view text) {
  std::optional<JSONValue> value = parseJSON(text, JSONReading::Exact);
  if (!value || !value->isObject()) return std::nullopt;
  // Moved out of the local value, which is about to be destroyed.
  return std::move(value->asObject());
}

bool sameAudience(std::string_view a, std::string_view b) {
  auto trimmed = [](std::string_view text) {
    // Drops one trailing slash, but keeps a text that is nothing but "/".
    if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    return text;
  };
  a = trimmed(a);
  b = trimmed(b);
  const std::size_t scheme = a.find("://");
  // Without a scheme at the same position in both, the texts must be equal byte for byte. The size
  // test comes first because substr throws when its start lies beyond the end.
  if (scheme == std::string_view::npos || b.size() < scheme + 3 || b.substr(scheme, 3) != "://") return a == b;
  // The path starts at the first slash after the "://"; when there is none, min turns npos into
  // the end and the path is empty.
  const std::size_t aPath = std::min(a.find('/', scheme + 3), a.size());
  const std::size_t bPath = std::min(b.find('/', scheme + 3), b.size());
  return asciiCaseEqual(a.substr(0, aPath), b.substr(0, bPath)) && a.substr(aPath) == b.substr(bPath);
}

std::variant<ParsedJWT, TokenFault> parseJWT(std::string_view token, const std::vector<std::string>& types) {
  // Bounds the work before anything is decoded or parsed.
  if (token.size() > kMaxTokenBytes) return TokenFault::Malformed;
  const std::size_t firstDot = token.find('.');
  const std::size_t secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // Exactly two dots are required, giving header, claims and signature. For "a.b.c" the dots are
  // at 1 and 3.
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    return TokenFault::Malformed;
  }
  bool notBase64 = false;
  std::optional<JSONObject> header = segmentObject(token.substr(0, firstDot), notBase64);
  if (notBase64) return TokenFault::Malformed;
  if (!header) return TokenFault::HeaderJSON;

  ParsedJWT parsed;
  const std::string* alg = stringMember(*header, "alg");
  // The algorithm must be known before a key is considered, since verifySignature selects keys by
  // it.
  std::optional<JWTAlg> accepted = alg != nullptr ? algNamed(*alg) : std::nullopt;
  if (!accepted) return TokenFault::Algorithm;
  parsed.alg = *accepted;
  // crit lists extensions a verifier must understand. None are implemented here, so its mere
  // presence refuses the token.
  if (memberOf(*header, "crit") != nullptr) return TokenFault::Critical;
  // Keys come only from the set passed to verifySignature, so a token that points to a key or
  // brings one along is refused.
  for (std::string_view name : kEmbeddedKeyMembers) {
    if (memberOf(*header, name) != nullptr) return TokenFault::EmbeddedKey;
  }
  const std::string* typ = stringMember(*header, "typ");
  bool typeAccepted = false;
  // A missing typ is refused like a wrong one, and an empty list of types accepts no token.
  for (const std::string& type : types) typeAccepted = typeAccepted || (typ != nullptr && asciiCaseEqual(*typ, type));
  if (!typeAccepted) return TokenFault::Type;
  // Read through memberOf because a kid of the wrong type is an error, while an absent one leaves
  // parsed.kid empty and makes verifySignature try several keys.
  if (const JSONValue* kid = memberOf(*header, "kid")) {
    if (!kid->isString()) return TokenFault::HeaderJSON;
    parsed.kid = kid->asString();
  }

  // The claims are decoded before the signature has been checked, so nothing may be granted on
  // them yet.
  std::optional<JSONObject> claims = segmentObject(token.substr(firstDot + 1, secondDot - firstDot - 1), notBase64);
  if (notBase64) return TokenFault::Malformed;
  if (!claims) return TokenFault::ClaimsJSON;
  parsed.claims = std::move(*claims);
  std::optional<std::string> signature = decodeBase64URL(token.substr(secondDot + 1));
  if (!signature || signature->empty()) return TokenFault::Malformed;
  parsed.signature = std::move(*signature);
  // The signature covers the encoded header and claims with the dot between them. These bytes are
  // kept as received, because encoding the JSON again could give different ones.
  parsed.signingInput = token.substr(0, secondDot);
  return parsed;
}

// Returns nullopt for success and a fault otherwise, so a result that tests true means the token
// is refused.
std::optional<TokenFault> verifySignature(const ParsedJWT& token, const std::vector<JWK>& keys) {
  const JWK::Kind needed = kindFor(token.alg);
  for (const JWK& key : keys) {
    if (token.kid) {
      // The first key with this kid settles the outcome; a later key with the same kid is not
      // tried.
      if (key.kid != *token.kid) continue;
      // The kid names this key: the token may not choose another algorithm.
      if (key.kind != needed || (key.alg && *key.alg != token.alg)) return TokenFault::KeyMismatch;
      return verifyWith(token.alg, key.key.get(), token.signingInput, token.signature)
                 ? std::nullopt
                 : std::optional<TokenFault>(TokenFault::Signature);
    }
    // Without a kid, each key of the right kind is a candidate, unless the key itself names
    // another algorithm.
    if (key.kind != needed || (key.alg && *key.alg != token.alg)) continue;
    if (verifyWith(token.alg, key.key.get(), token.signingInput, token.signature)) return std::nullopt;
  }
  // Also the answer when a token without a kid verified under none of the candidates, since no
  // single key can be said to have failed.
  return TokenFault::UnknownKey;
}

std::variant<TokenIdentity, TokenFault> checkClaims(ParsedJWT token, const ClaimRules& rules) {
  // A reference into the by-value parameter. The pointers taken from it below must be copied from
  // before the claims are moved out at the end.
  const JSONObject& claims = token.claims;
  const std::string* issuer = stringMember(claims, "iss");
  // The issuer must match exactly; the leniency of sameAudience about case and a trailing slash
  // applies to audiences alone.
  if (issuer == nullptr || *issuer != rules.issuer) return TokenFault::Issuer;
  if (rules.audiences == nullptr || !audienceMatches(claims, *rules.audiences)) return TokenFault::Audience;
  bool wrongType = false;
  const std::optional<std::int64_t> exp = dateMember(claims, "exp", wrongType);
  const std::optional<std::int64_t> nbf = dateMember(claims, "nbf", wrongType);
  const std::optional<std::int64_t> iat = dateMember(claims, "iat", wrongType);
  // exp is mandatory, while nbf and iat may be absent, but a wrong type in any of the three
  // refuses the token.
  if (wrongType || !exp) return TokenFault::Claims;
  // The skew works in the token's favour at both ends. With a skew of 60 and exp 1000, 1059 still
  // passes and 1060 is expired; with nbf 1000, 940 passes and 939 is too early.
  if (rules.now >= *exp + kClockSkewSeconds) return TokenFault::Expired;
  if (nbf && *nbf > rules.now + kClockSkewSeconds) return TokenFault::NotYetValid;
  if (iat && *iat > rules.now + kClockSkewSeconds) return TokenFault::IssuedInFuture;

  TokenIdentity identity;
  identity.issuer = *issuer;
  identity.expires = *exp;
  const std::string* subject = stringMember(claims, "sub");
  // A token without a usable sub can still be identified by its client_id; if that is missing as
  // well, the claims are refused.
  if (subject == nullptr || subject->empty()) subject = stringMember(claims, "client_id");
  if (subject == nullptr || subject->empty()) return TokenFault::Claims;
  identity.subject = *subject;
  if (!readScopes(claims, identity.scopes)) return TokenFault::Claims;
  // Comes after issuer and subject have been copied, as the move empties the object both pointers
  // refer to.
  identity.claims = std::move(token.claims);
  return identity;
}

std::variant<JWK, TokenFault> parseJWK(const JSONValue& value) {
  if (!value.isObject()) return TokenFault::KeyUnusable;
  const JSONObject& object = value.asObject();
  JWK jwk;
  if (const JSONValue* kid = memberOf(object, "kid")) {
    if (!kid->isString()) return TokenFault::KeyUnusable;
    jwk.kid = kid->asString();
  }
  // A key with no use member is accepted; one marked for anything but signatures is not.
  if (const JSONValue* use = memberOf(object, "use");
      use != nullptr && !(use->isString() && use->asString() == "sig")) {
    return TokenFault::KeyUnusable;
  }
  if (!keyOpsAllowVerify(object)) return TokenFault::KeyUnusable;
  const std::string* kty = stringMember(object, "kty");
  if (kty == nullptr) return TokenFault::KeyUnusable;
  const std::string* crv = stringMember(object, "crv");
  if (*kty == "RSA") {
    jwk.kind = JWK::Kind::RSA;
    std::optional<std::string> n = bytesMember(object, "n"), e = bytesMember(object, "e");
    // Empty values would decode as the number zero, which is no modulus or exponent.
    if (!n || !e || n->empty() || e->empty()) return TokenFault::KeyUnusable;
    jwk.key = rsaKey(*n, *e);
    // Measures the modulus in bits. A 1024-bit key can be built but gets a fault of its own, so
    // the cause can be told from a broken key.
    if (jwk.key && EVP_PKEY_get_bits(jwk.key.get()) < 2048) return TokenFault::KeyTooSmall;
  } else if (*kty == "EC" && crv != nullptr && *crv == "P-256") {
    jwk.kind = JWK::Kind::P256;
    std::optional<std::string> x = bytesMember(object, "x"), y = bytesMember(object, "y");
    // When a coordinate is missing the key stays null, and the common test after the branches
    // reports it.
    if (x && y) jwk.key = p256Key(*x, *y);
  } else if (*kty == "OKP" && crv != nullptr && *crv == "Ed25519") {
    jwk.kind = JWK::Kind::Ed25519;
    if (std::optional<std::string> x = bytesMember(object, "x")) jwk.key = ed25519Key(*x);
  } else {
    return TokenFault::KeyUnusable;
  }
  if (!jwk.key) return TokenFault::KeyUnusable;
  if (const JSONValue* alg = memberOf(object, "alg")) {
    std::optional<JWTAlg> named = alg->isString() ? algNamed(alg->asString()) : std::nullopt;
    // An alg on the key must be one of kAlgs and fit the key's kind: an RSA key marked "ES256" is
    // refused. One marked "PS256" will later verify that algorithm only, not RS256.
    if (!named || kindFor(*named) != jwk.kind) return TokenFault::KeyMismatch;
    jwk.alg = named;
  }
  return jwk;
}

std::optional<std::vector<JWK>> parseJWKS(std::string_view text) {
  std::optional<JSONValue> document = parseJSON(text);
  const JSONValue* keys = document ? member(*document, "keys") : nullptr;
  // nullopt means the text is not a key set at all. A set in which no key is usable gives an empty
  // vector instead.
  if (keys == nullptr || keys->kind() != JSONValue::Kind::Array) return std::nullopt;
  std::vector<JWK> usable;
  for (const JSONValue& entry : keys->asArray()) {
    // The cap counts usable keys, so unusable entries do not use it up; entries after the cap are
    // ignored without an error.
    if (usable.size() == kMaxKeysInSet) break;
    std::variant<JWK, TokenFault> key = parseJWK(entry);
    // An entry that parseJWK refuses is skipped, so a key of an unsupported type does not disable
    // the others in the set.
    if (auto* good = std::get_if<JWK>(&key)) usable.push_back(std::move(*good));
  }
  return usable;
}

}  // namespace kelvane
