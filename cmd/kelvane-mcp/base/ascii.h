// ASCII as the protocols the program speaks spell it: digits, letters and
// their case, hexadecimal, comma-separated lists. Only the 26 ASCII letters
// have a case here; every other byte, UTF-8 included, passes unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Take a byte as char or as int (a reader's peek, -1 at the end).
constexpr bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- Case --------------------------------------------------------------------

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How schemes, host names and header names compare.
std::string asciiLower(std::string_view text);
bool asciiCaseEqual(std::string_view a, std::string_view b);

// ---- Lists -------------------------------------------------------------------

// The blanks that HTTP allows around list items.
inline constexpr std::string_view kListBlanks = " \t";

// The items of a comma-separated list, each without the leading and
// trailing bytes found in `blanks`. Empty items are kept, for the caller to
// skip or refuse: "" is one empty item and "a," is "a" and "".
std::vector<std::string_view> splitCommaList(std::string_view list, std::string_view blanks = kListBlanks);

// ---- Decimal -------------------------------------------------------------------

// The value that 1 to `maxDigits` decimal digits spell (no sign, no blank);
// nothing for any other text. `maxDigits` at most 19 cannot overflow.
std::optional<std::uint64_t> decimalValue(std::string_view digits, std::size_t maxDigits);

// ---- Hexadecimal ---------------------------------------------------------------

enum class HexCase { Lower, Upper };

namespace ascii_detail {
inline constexpr std::string_view kHexDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};

// The value of each byte as a hex digit of either case, or -1.
inline constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (std::string_view digits : kHexDigits) {
    for (std::size_t v = 0; v < digits.size(); ++v) {
      values[static_cast<unsigned char>(digits[v])] = static_cast<signed char>(v);
    }
  }
  return values;
}();
}  // namespace ascii_detail

// The digit for the low four bits of `value`.
constexpr char hexDigit(unsigned value, HexCase letters = HexCase::Lower) {
  return ascii_detail::kHexDigits[static_cast<int>(letters)][value & 0xF];
}

// The value of one hex digit of either case, or -1.
constexpr int hexValue(char c) { return ascii_detail::kHexValues[static_cast<unsigned char>(c)]; }

// Appends the low `digits` hex digits of `value`, the most significant first.
void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters = HexCase::Lower);

// The bytes that pairs of hex digits (either case) spell; nothing for an odd
// length or any other byte.
std::optional<std::string> decodeHex(std::string_view hex);

}  // namespace kelvane
