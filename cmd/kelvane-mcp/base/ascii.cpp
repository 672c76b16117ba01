#include "base/ascii.h"

#include "base/text.h"

namespace kelvane {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool asciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> splitCommaList(std::string_view list, std::string_view blanks) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = list.find(',');
    items.push_back(trimBytes(list.substr(0, comma), blanks));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

void appendHex(std::string& out, std::uint32_t value, int digits, HexCase letters) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigit(value >> shift, letters);
}

std::optional<std::uint64_t> decimalValue(std::string_view digits, std::size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace kelvane
