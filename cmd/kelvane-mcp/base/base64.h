// Base64 in the two forms the program uses: base64url without padding, for
// tokens it issues and reads back, and standard Base64 with padding, for
// header values a client sends encoded. Decoding takes each form in its one
// canonical spelling only, so that two spellings of the same bytes cannot
// pass a comparison made on the encoded text elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The URL alphabet ("-" and "_"), no padding: 4 characters for each 3 bytes,
// 2 or 3 for a last group of 1 or 2 bytes.
std::string encodeBase64URL(std::string_view bytes);

// The inverse of encodeBase64URL; nothing for a length of 4n + 1, a byte
// outside the alphabet ("=" included) or bits set beyond the last byte.
std::optional<std::string> decodeBase64URL(std::string_view text);

// Standard Base64 with padding (HTTP Basic credentials).
std::string encodePaddedBase64(std::string_view bytes);

// Standard Base64 ("+" and "/") in whole groups of four, "=" only to pad the
// last one; nothing otherwise, or for bits set beyond the last byte.
std::optional<std::string> decodePaddedBase64(std::string_view text);

}  // namespace kelvane
