#include "base/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Only A-Z have a case: the bytes around them in the table, and UTF-8 whose
// simple case folding reaches ASCII (U+212A KELVIN SIGN), stay as they are.
TEST(AsciiCase, OnlyTheAsciiLettersFold) {
  EXPECT_EQ(asciiLower("AZaz@[`{09-\xC3\x89\xE2\x84\xAA\x80\xFF"sv), "azaz@[`{09-\xC3\x89\xE2\x84\xAA\x80\xFF");
  EXPECT_EQ(asciiLower(""), "");
  EXPECT_EQ(asciiLower("a\0B"sv), "a\0b"sv);

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"ACCEPT", "accept", true},
      {"", "", true},
      {"accept", "accepts", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"k", "\xE2\x84\xAA", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(asciiCaseEqual(c.a, c.b), c.equal);
    EXPECT_EQ(asciiCaseEqual(c.b, c.a), c.equal);
  }
}

TEST(SplitCommaList, ItemsAreTrimmedAndEmptyOnesKept) {
  struct Case {
    std::string_view list;
    std::vector<std::string_view> items;
  };
  const Case cases[] = {
      {"", {""}},        {"a", {"a"}},         {" a ,\tb\t, c d ", {"a", "b", "c d"}},
      {"a,", {"a", ""}}, {",a", {"", "a"}},    {"a,,b", {"a", "", "b"}},
      {" , ", {"", ""}}, {"a\r\n", {"a\r\n"}},  // only the blanks asked for are trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    EXPECT_EQ(splitCommaList(c.list), c.items);
  }
  EXPECT_EQ(splitCommaList(" a\r\n,\vb", " \t\r\n\v"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(Decimal, DigitsOnlyAndNoMoreThanAllowed) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"1048576", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"12345", std::nullopt},
      {"9999", 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digits));
    EXPECT_EQ(decimalValue(c.digits, 4), c.value);
  }
  EXPECT_EQ(decimalValue("999999999999999999", 18), 999999999999999999u);
}

TEST(Hex, EveryDigitBothWays) {
  for (unsigned v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(hexValue(hexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(hexValue(hexDigit(v, HexCase::Upper)), static_cast<int>(v));
  }
  EXPECT_EQ(hexDigit(0x1A), 'a');  // only the low four bits count
  EXPECT_EQ(hexDigit(0xF, HexCase::Upper), 'F');
  for (const char c : "/:@G`g \xFF"sv) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(hexValue(c), -1);
  }

  std::string out = ">";
  appendHex(out, 0x2028, 4);
  appendHex(out, 0x7, 2, HexCase::Upper);
  appendHex(out, 0x10FFFF, 8);
  appendHex(out, 0xABC, 2);  // the low digits only
  EXPECT_EQ(out,
            ">202807"
            "0010ffff"
            "bc");

  EXPECT_EQ(decodeHex("00ff7Fa0"), std::optional<std::string>("\x00\xff\x7f\xa0"s));
  EXPECT_EQ(decodeHex(""), std::optional<std::string>(""));
  EXPECT_EQ(decodeHex("abc"), std::nullopt);
  EXPECT_EQ(decodeHex("0g"), std::nullopt);
  EXPECT_EQ(decodeHex("+1"), std::nullopt);
}

}  // namespace
}  // namespace kelvane
