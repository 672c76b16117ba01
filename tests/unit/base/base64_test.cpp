#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

using namespace std::string_literals;

TEST(Base64URL, EncodesEveryLengthAndReadsItBack) {
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},  // the two digits that differ from standard Base64
      {"\x00\x00\x00"s, "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(encodeBase64URL(c.bytes), c.text);
    EXPECT_EQ(decodeBase64URL(c.text), std::optional<std::string>(c.bytes));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decodeBase64URL(encodeBase64URL(all.substr(0, n))), std::optional<std::string>(all.substr(0, n)));
  }
}

TEST(Base64URL, OnlyTheCanonicalSpellingDecodes) {
  const std::string_view refused[] = {
      "Z",       // 4n + 1 digits carry no whole byte
      "Zh",      // bits beyond the last byte
      "Zm9",     // "Zm8" is "fo"
      "Zg==",    // padding
      "Zm9v+/",  // standard digits
      "Zm 9v",  "Zm9v\n",
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(decodeBase64URL(text), std::nullopt);
  }
}

TEST(PaddedBase64, CanonicalSpellingOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},    // the padding is not optional
      {"Zh==", std::nullopt},  // bits beyond the last byte
      {"Zm9=", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"-_-_", std::nullopt},      // URL digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(decodePaddedBase64(c.text), c.bytes);
    // Each text that decodes is the one spelling the encoder writes.
    if (c.bytes) {
      EXPECT_EQ(encodePaddedBase64(*c.bytes), c.text);
    }
  }
}

}  // namespace
}  // namespace kelvane
