#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kelvane {
namespace {

// The 64 digits of a form and the value of each byte in it (-1: none).
class Alphabet {
 public:
  explicit constexpr Alphabet(std::string_view digits) : digits_(digits) {
    values_.fill(-1);
    for (std::size_t v = 0; v < digits.size(); ++v)
      values_[static_cast<unsigned char>(digits[v])] = static_cast<signed char>(v);
  }
  constexpr char digit(std::uint32_t value) const { return digits_[value & 0x3F]; }
  constexpr int value(char c) const { return values_[static_cast<unsigned char>(c)]; }

 private:
  std::string_view digits_;
  std::array<signed char, 256> values_{};
};

constexpr Alphabet kURLAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
constexpr Alphabet kStandardAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

// Unpadded text: whole groups of four, then 2 or 3 digits for 1 or 2 bytes
// whose unused low bits are zero.
std::optional<std::string> decodeDigits(std::string_view text, const Alphabet& alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const std::size_t digits = std::min<std::size_t>(4, text.size() - group);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int value = alphabet.value(text[group + i]);
      if (value < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = digits - 1;
    const std::size_t spareBits = 6 * digits - 8 * bytes;
    if ((bits & ((1u << spareBits) - 1)) != 0) return std::nullopt;
    bits >>= spareBits;
    for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return out;
}

// The digits of `bytes`, unpadded.
std::string encodeDigits(std::string_view bytes, const Alphabet& alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t group = 0; group < bytes.size(); group += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - group);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      bits = bits << 8 | (i < count ? static_cast<unsigned char>(bytes[group + i]) : 0u);
    }
    for (std::size_t i = 0; i <= count; ++i) out += alphabet.digit(bits >> (18 - 6 * i));
  }
  return out;
}

}  // namespace

std::string encodeBase64URL(std::string_view bytes) { return encodeDigits(bytes, kURLAlphabet); }

std::string encodePaddedBase64(std::string_view bytes) {
  std::string out = encodeDigits(bytes, kStandardAlphabet);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> decodeBase64URL(std::string_view text) { return decodeDigits(text, kURLAlphabet); }

std::optional<std::string> decodePaddedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeDigits(text.substr(0, text.size() - padding), kStandardAlphabet);
}

}  // namespace kelvane
