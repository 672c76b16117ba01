#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace kelvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// ---- Generic values ---------------------------------------------------------------

TEST(ParseJSON, ReadsAnyOneValue) {
  struct Case {
    std::string_view text;
    bool parses;
    std::string_view written = "";
  };
  const Case cases[] = {
      {" 0.1 ", true, "0.1"},
      {"\"a\\\"b\"", true, R"("a\"b")"},
      {"[1, {\"b\" : null, \"a\": false}]\n", true, R"([1,{"a":false,"b":null}])"},
      {"-0", true, "-0"},
      {"", false},
      {"1 2", false},
      {"[1e400]", false},
      {"{\"a\":1,}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<JSONValue> v = parseJSON(c.text);
    ASSERT_EQ(v.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(toJSON(*v), c.written);
    }
  }
}

// Read exactly, a key twice in any one object fails the text; otherwise the
// last one counts.
TEST(ParseJSON, ExactReadingRefusesRepeatedKeys) {
  struct Case {
    std::string_view text;
    std::string_view lastWins;  // written
    bool exact;                 // parses when read exactly
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", false},
      {R"({"a":1,"\u0061":2})", R"({"a":2})", false},
      {R"({"x":[{"a":1,"a":{}}]})", R"({"x":[{"a":{}}]})", false},
      {R"({"x":{"a":1},"y":{"a":1}})", R"({"x":{"a":1},"y":{"a":1}})", true},
      {R"({"a":1,"A":2})", R"({"A":2,"a":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<JSONValue> lenient = parseJSON(c.text);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(toJSON(*lenient), c.lastWins);
    EXPECT_EQ(parseJSON(c.text, JSONReading::Exact).has_value(), c.exact);
  }
}

TEST(ParseJSON, NumbersAreCorrectlyRoundedDoubles) {
  struct Case {
    std::string_view text;
    double value;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.225073858507201e-308},
      {"123456789012345678901234567890e-10", 12345678901234567890.0},
      {"1E2", 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<JSONValue> v = parseJSON(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->asNumber(), c.value);
  }
  const std::optional<JSONValue> negativeZero = parseJSON("-1e-400");
  ASSERT_TRUE(negativeZero.has_value());
  EXPECT_EQ(negativeZero->asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(negativeZero->asNumber()));
}

// Values built in code may nest deeper than any input.
TEST(JSONValue, VeryDeepValuesNeedNoRecursion) {
  onSmallStack([] {
    constexpr std::size_t kDepth = 100'000;
    JSONValue deep;
    for (std::size_t i = 0; i < kDepth; ++i) {
      JSONArray wrapper;
      wrapper.push_back(std::move(deep));
      deep = JSONValue::array(std::move(wrapper));
    }
    JSONValue copy = deep.clone();
    EXPECT_EQ(toJSON(copy), nestedArrays(kDepth, "null"));
    JSONValue record = JSONValue::record();
    record.asRecord().emplace_back("r", std::move(copy));
    JSONValue mixed = JSONValue::object();
    mixed.asObject().emplace("o", std::move(record));
    std::string want = R"({"o":{"r":)";
    want += nestedArrays(kDepth, "null");
    want += "}}";
    EXPECT_EQ(toJSON(mixed.clone()), want);
  });
}

TEST(JSONValue, DecodedLimitDepthRoundTrips) {
  onSmallStack([] {
    for (std::string_view pair : {"[]"sv, "{\"k\":}"sv}) {
      const std::size_t split = pair.size() - 1;
      const std::string text =
          repeat(pair.substr(0, split), kMaxNesting) + "1" + repeat(pair.substr(split), kMaxNesting);
      const std::optional<JSONValue> v = parseJSON(text);
      ASSERT_TRUE(v.has_value());
      JSONValue copy = v->clone();
      EXPECT_EQ(toJSON(copy), text);
      EXPECT_FALSE(parseJSON(repeat(pair.substr(0, split), 1) + text + repeat(pair.substr(split), 1)).has_value());
    }
  });
}

TEST(JSONValue, CloneIsIndependentAndMoveFromADescendantWorks) {
  std::optional<JSONValue> parsed = parseJSON(R"({"a":[1,{"b":"x"}],"c":true})");
  ASSERT_TRUE(parsed.has_value());
  JSONValue original = std::move(*parsed);
  JSONValue copy = original.clone();
  copy.asObject().at("a").asArray().push_back(JSONValue::null());
  EXPECT_EQ(toJSON(original), R"({"a":[1,{"b":"x"}],"c":true})");
  EXPECT_EQ(toJSON(copy), R"({"a":[1,{"b":"x"},null],"c":true})");

  // Replacing a value by one of its own children.
  copy = std::move(copy.asObject().at("a").asArray()[1]);
  EXPECT_EQ(toJSON(copy), R"({"b":"x"})");
}

// ---- Identity of ids -------------------------------------------------------------

// Each row is one id spelt several ways: every spelling of a row has the key
// of the row's first, and no two rows share a key.
TEST(JSONIdKey, SpellingsOfOneIdAreEqualAndDistinctIdsDiffer) {
  const std::vector<std::vector<std::string_view>> ids = {
      {"1", "1.0", "1E0", "1e+0", "10E-1", "0.1e1", "100e-2", "0.01E2", " 1 ", "1.000e000"},
      {"-1", "-1.0", "-0.1e1"},
      {"0", "-0", "-0.0", "0e10", "0.000E-5", "-0E+3"},
      {"100", "1E2", "1e+2", "0.1e3", "100.00"},
      {"9007199254740993", "9007199254740993.0", "9.007199254740993e15"},
      {"9007199254740992", "9.007199254740992E15"},
      {"18446744073709551617", "1.8446744073709551617e19"},
      {"18446744073709551616"},
      {"0.1", "1e-1", "10e-2"},
      {"1e999999999", "10e999999998", "0.001e1000000002"},
      {"1e999999998"},
      // Exponents past 64 bits stay exact.
      {"1e100000000000000000000", "10e99999999999999999999", "0.01e100000000000000000002"},
      {"1e100000000000000000001"},
      {"1e-100000000000000000000", "0.1e-99999999999999999999", "100e-100000000000000000002"},
      {"-1e-100000000000000000000"},
      {"1e9223372036854775807"},
      {"1e9223372036854775808", "10e9223372036854775807"},
      {R"("1")"},
      {R"("a/b")", R"("a\/b")"},
      {"\"\xC3\xA9t\xC3\xA9\"", R"("\u00e9t\u00e9")", R"("\u00E9t\u00E9")"},
      {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")", R"("\uD83D\uDE00")"},
      {R"("A")", R"("\u0041")"},
      {R"("a")"},
      {R"("")"},
      {R"("\n")", R"("\u000a")"},
      // What has no character of its own is kept apart from U+FFFD and from
      // each other.
      {R"("\ufffd")", "\"\xEF\xBF\xBD\""},
      {R"("\ud800")"},
      {R"("\udc00")"},
      {R"("\ude00\ud83d")"},
      {"\"\xFF\""},
      {"\"\xFE\""},
      {"\"\xED\xA0\x80\""},
      {"null", " null\n"},
      {R"("null")"},
      {"true"},
      {"false"},
      {"[1,2]", "[ 1 , 2 ]"},
      {"[2,1]"},
      {"[1.0,2]"},
      {R"({"a":1})", R"({ "a" : 1 })"},
      {R"("[1,2]")"},
      {"[]"},
      {"{}"},
  };
  std::vector<std::string> keys;
  for (const auto& spellings : ids) {
    SCOPED_TRACE(std::string(spellings.front()));
    const std::optional<std::string> first = jsonIdKey(spellings.front());
    ASSERT_TRUE(first.has_value());
    for (std::string_view spelling : spellings) {
      SCOPED_TRACE(std::string(spelling));
      EXPECT_EQ(jsonIdKey(spelling), first);
    }
    keys.push_back(*first);
  }
  for (std::size_t a = 0; a < keys.size(); ++a) {
    for (std::size_t b = a + 1; b < keys.size(); ++b) {
      EXPECT_NE(keys[a], keys[b]) << ids[a].front() << " and " << ids[b].front();
    }
  }
}

TEST(JSONIdKey, NothingForWhatIsNoOneValue) {
  const std::string_view cases[] = {
      "",        "  ",        "01",  "1.",   ".5", "+1",   "1e",      "--1",       "1 2",    "\"abc",
      R"("\x")", "\"a\x01\"", "nul", "True", "[1", "[1,]", "{\"a\"}", "null null", "\"a\"b",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(jsonIdKey(text), std::nullopt);
  }
  EXPECT_EQ(jsonIdKey(nestedArrays(kMaxNesting + 1)), std::nullopt);
  EXPECT_TRUE(jsonIdKey(nestedArrays(kMaxNesting)).has_value());
}

// The key follows the length of the spelling, never the size of the
// exponent: a number of a few bytes cannot make a long key.
TEST(JSONIdKey, KeyGrowsWithTheSpellingNotTheExponent) {
  for (std::string_view text : {"1e999999999", "-1e-999999999", "1e99999999999999999999999999999999"}) {
    SCOPED_TRACE(std::string(text));
    const std::optional<std::string> key = jsonIdKey(text);
    ASSERT_TRUE(key.has_value());
    EXPECT_LE(key->size(), text.size() + 4);
  }
  const std::string longExponent = "1e" + repeat("9", 100'000);
  const std::optional<std::string> key = jsonIdKey(longExponent);
  ASSERT_TRUE(key.has_value());
  EXPECT_LE(key->size(), longExponent.size() + 4);
  EXPECT_NE(key, jsonIdKey("1e" + repeat("9", 99'999) + "8"));
  EXPECT_EQ(key, jsonIdKey("10e" + repeat("9", 99'999) + "8"));
}

// ---- Writer ------------------------------------------------------------------------

TEST(WriteJSONString, Escapes) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xFF", R"("\ufffd")"},
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string out = ">";
    writeJSONString(out, c.text);
    EXPECT_EQ(out.substr(0, 1), ">");
    EXPECT_EQ(out.substr(1), c.written);
  }
}

TEST(WriteJSON, Doubles) {
  struct Case {
    double value;
    std::string_view written;
  };
  const Case cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {123456789012, "123456789012"},
      {-0.0, "-0"},
      {0.0, "0"},
      {100, "100"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {12345678.9, "12345678.9"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {9.99e-7, "9.99e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.234e21, "1.234e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(toJSON(JSONValue::number(c.value)), c.written);
  }
}

TEST(WriteJSON, ValuesAndOrder) {
  struct Case {
    const char* name;
    JSONValue (*make)();
    std::string_view written;
  };
  const Case cases[] = {
      {"null", [] { return JSONValue(); }, "null"},
      {"booleans",
       [] {
         JSONArray a;
         a.push_back(JSONValue::boolean(true));
         a.push_back(JSONValue::boolean(false));
         return JSONValue::array(std::move(a));
       },
       "[true,false]"},
      {"integers",
       [] {
         JSONArray a;
         for (std::int64_t i : {std::int64_t{-32601}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}) {
           a.push_back(JSONValue::integer(i));
         }
         return JSONValue::array(std::move(a));
       },
       "[-32601,0,-9223372036854775808,9223372036854775807]"},
      {"empty containers",
       [] {
         JSONObject o;
         o.emplace("a", JSONValue::array());
         o.emplace("o", JSONValue::object());
         o.emplace("r", JSONValue::record());
         return JSONValue::object(std::move(o));
       },
       R"({"a":[],"o":{},"r":{}})"},
      {"object keys by unsigned bytes",
       [] {
         JSONValue o = JSONValue::object();
         for (const char* key : {"b", "\xC3\xA9", "ab", "B", "a", ""}) o.asObject().emplace(key, JSONValue::integer(1));
         return o;
       },
       "{\"\":1,\"B\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xC3\xA9\":1}"},
      {"records keep their order, keys escaped",
       [] {
         JSONRecord r;
         r.emplace_back("z", JSONValue::text("1"));
         r.emplace_back("a<", JSONValue::text("2"));
         return JSONValue::record(std::move(r));
       },
       R"({"z":"1","a\u003c":"2"})"},
      {"reply envelope",
       [] {
         JSONObject error;
         error.emplace("message", JSONValue::text("method not found: Ping"));
         error.emplace("code", JSONValue::integer(-32601));
         JSONObject reply;
         reply.emplace("jsonrpc", JSONValue::text("2.0"));
         reply.emplace("id", JSONValue::raw({"3"}));
         reply.emplace("error", JSONValue::object(std::move(error)));
         return JSONValue::object(std::move(reply));
       },
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    writeJSON(out, c.make());
    EXPECT_EQ(out.substr(0, 1), "x");
    EXPECT_EQ(out.substr(1), c.written);
  }
}

TEST(WriteJSON, RawTextIsCompactedNotQuoted) {
  struct Case {
    std::string_view raw;
    std::string_view written;
  };
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {R"({ "a" : [1, 2] })", R"({"a":[1,2]})"},
      {"[1,\n\t2 ,\r\n3]", "[1,2,3]"},
      {R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"1.50", "1.50"},
      {"1e2", "1e2"},
      {"-0.0E+01", "-0.0E+01"},
      {R"("\u0041\/ x")", R"("\u0041\/ x")"},
      {R"([ "a b" , "\" <" , "\\" , " " ])", R"(["a b","\" \u003c","\\"," "])"},
      {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", R"("\u2028 \u2029")"},
      {"\"\xFF\t\"", "\"\xFF\t\""},
      {"{\"\xC3\xA9\" : \"\x7f\"}", "{\"\xC3\xA9\":\"\x7f\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    EXPECT_EQ(toJSON(JSONValue::raw({std::string(c.raw)})), c.written);
  }
}

// ---- Validity --------------------------------------------------------------------

TEST(IsValidJSON, Table) {
  struct Case {
    std::string_view body;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {" [1, \"a\", {\"b\": null}] \r\n", true},
      {"\"\xFF\xC0\"", true},
      {"\"\\u0000\\ud800\"", true},
      {"0", true},
      {"-0.5e-3", true},
      {"1e400", true},
      {"null", true},
      {"", false},
      {" \n ", false},
      {"{} {}", false},
      {"[1] x", false},
      {"\"a\tb\"", false},
      {"\"\\q\"", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"01", false},
      {"[", false},
      {"]", false},
      {"tru", false},
      {"nan", false},
      {"\xEF\xBB\xBF{}", false},
      {"\xC2\xA0{}\xC2\xA0", false},
      {"{}\0"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(isValidJSON(c.body), c.valid);
  }
}

// Every container and scalar counts, keys do not; the bound is inclusive,
// and invalid text stays invalid whatever its count.
TEST(JSONShape, CountsValuesUpToTheBound) {
  struct Case {
    std::string_view text;
    std::size_t maxValues;
    JSONShape shape;
  };
  const Case cases[] = {
      {"0", 1, JSONShape::Valid},
      {"[]", 1, JSONShape::Valid},
      {"[0]", 1, JSONShape::TooManyValues},
      {"[0,1,2]", 4, JSONShape::Valid},
      {"[0,1,2]", 3, JSONShape::TooManyValues},
      {"{\"a\":1,\"b\":{}}", 3, JSONShape::Valid},
      {"{\"a\":1,\"b\":{}}", 2, JSONShape::TooManyValues},
      {"[[[[]]]]", 4, JSONShape::Valid},
      {" [0] ", 2, JSONShape::Valid},
      {"[0,1,", 2, JSONShape::TooManyValues},  // stopped at the bound before the end was seen
      {"[0,", 5, JSONShape::Invalid},
      {"[0] x", 5, JSONShape::Invalid},
      {"", 5, JSONShape::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.maxValues));
    EXPECT_EQ(jsonShape(c.text, c.maxValues), c.shape);
  }
  const std::string wide = "[" + repeat("0,", 99999) + "0]";
  EXPECT_EQ(jsonShape(wide, 100001), JSONShape::Valid);
  EXPECT_EQ(jsonShape(wide, 100000), JSONShape::TooManyValues);
}

TEST(IsValidJSON, NestingLimit) {
  onSmallStack([] {
    EXPECT_TRUE(isValidJSON(nestedArrays(kMaxNesting)));
    EXPECT_FALSE(isValidJSON(nestedArrays(kMaxNesting + 1)));
    EXPECT_TRUE(isValidJSON(repeat("{\"a\":", kMaxNesting) + "0" + repeat("}", kMaxNesting)));
    EXPECT_FALSE(isValidJSON(repeat("{\"a\":", kMaxNesting + 1) + "0" + repeat("}", kMaxNesting + 1)));
  });
}

// ---- Re-indentation -----------------------------------------------------------

// The re-indented text, made apart from the program's one-pass writer so that
// its escaped output has something independent to be checked against: two
// spaces per level, "key": value, empty containers on one line, the white
// space after the value kept. False, with `out` empty, for a body that is not
// JSON or whose text would pass kMaxReindentBytes; the oversized text is
// never built.
bool reindentJSON(std::string_view body, std::string& out) {
  out.clear();
  if (!isValidJSON(body)) return false;
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  const std::size_t last = body.find_last_not_of(" \t\r\n") + 1;
  std::string text;
  std::size_t level = 0;
  bool inString = false, escaped = false, breakPending = false;
  const auto lineBreak = [&] {
    if (text.size() + 1 + 2 * level > kMaxReindentBytes) return false;
    text.append("\n").append(2 * level, ' ');
    return true;
  };
  for (const char c : body.substr(first, last - first)) {
    if (inString) {
      text += c;
      inString = escaped || c != '"';
      escaped = !escaped && c == '\\';
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool closes = c == '}' || c == ']';
    if (closes) --level;
    if ((breakPending != closes) && !lineBreak()) return false;
    breakPending = c == '{' || c == '[';
    if (breakPending) ++level;
    inString = c == '"';
    text += c == ':' ? std::string(": ") : std::string(1, c);
    if (c == ',' && !lineBreak()) return false;
  }
  text += body.substr(last);
  if (text.size() > kMaxReindentBytes) return false;
  out = std::move(text);
  return true;
}

TEST(ReindentJSON, Table) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  const Case cases[] = {
      {"  {\"n\": 5, \"e\": [ ] }\n", "{\n  \"n\": 5,\n  \"e\": []\n}\n"},
      {"{ }", "{}"},
      {"[ \n ]", "[]"},
      {"{\"b\":1,\"a\":{}}", "{\n  \"b\": 1,\n  \"a\": {}\n}"},
      {"[1,[2,{\"k\":null}],\"x\"]", "[\n  1,\n  [\n    2,\n    {\n      \"k\": null\n    }\n  ],\n  \"x\"\n]"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]"},
      {"1.50", "1.50"},
      {" true \r\n\t", "true \r\n\t"},
      {"\"\\u0041\\/ <\"", "\"\\u0041\\/ <\""},
      {"{\"a\" :\t\"\xFF\"}", "{\n  \"a\": \"\xFF\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::string out;
    ASSERT_TRUE(reindentJSON(c.body, out));
    EXPECT_EQ(out, c.text);
  }
}

TEST(ReindentJSON, InvalidBodyLeavesOutputEmpty) {
  for (std::string_view body : {""sv, "{} {}"sv, "[1,]"sv, "plain text"sv, "\"a\nb\""sv}) {
    SCOPED_TRACE(std::string(body));
    std::string out = "stale";
    EXPECT_FALSE(reindentJSON(body, out));
    EXPECT_EQ(out, "");
  }
}

// Arrays nested d deep re-indent to exactly 2*d*d bytes, so 4096 levels fill
// the limit to the byte and one more level, or one trailing byte, is too much.
std::string reindentedNestedArrays(std::size_t levels) {
  std::string text;
  for (std::size_t level = 0; level < levels; ++level) {
    if (level > 0) text.append("\n").append(2 * level, ' ');
    text += '[';
  }
  text += ']';
  for (std::size_t level = levels - 1; level-- > 0;) text.append("\n").append(2 * level, ' ').append("]");
  return text;
}

TEST(ReindentJSON, OutputLimit) {
  onSmallStack([] {
    constexpr std::size_t kFittingLevels = 4096;
    static_assert(2 * kFittingLevels * kFittingLevels == kMaxReindentBytes);
    std::string out;
    ASSERT_TRUE(reindentJSON(nestedArrays(kFittingLevels), out));
    EXPECT_EQ(out.size(), kMaxReindentBytes);
    EXPECT_TRUE(out == reindentedNestedArrays(kFittingLevels));

    for (const std::string& body :
         {nestedArrays(kFittingLevels) + "\n", nestedArrays(kFittingLevels + 1), nestedArrays(kMaxNesting)}) {
      SCOPED_TRACE(body.size());
      std::string refused = "stale";
      EXPECT_FALSE(reindentJSON(body, refused));
      EXPECT_EQ(refused, "");
      // The oversized text was never built.
      EXPECT_LE(refused.capacity(), kMaxReindentBytes);
    }
  });
}

// Re-indenting straight into an escaped string gives the bytes of escaping
// the re-indented text, and a refused body leaves the output as it was.
TEST(AppendReindentedEscaped, MatchesEscapingTheReindentedText) {
  onSmallStack([] {
    const std::string bodies[] = {
        " {\"a\" : [1, {}, \"<\\u0041>\"],\"b\":\"\xE2\x80\xA8\xFF\"}\r\n",
        "[\"tab\\t\", \"\xC3\xA9\", \"\x7f\", -0.5e3, true, null]",
        "\"&\"",
        nestedArrays(4096),
        // refused: not JSON, or a re-indentation past the cap
        "{} {}",
        "{\"a\":1",
        nestedArrays(4096) + "\n",
        nestedArrays(kMaxNesting),
    };
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body.substr(0, 40));
      std::string indented;
      const bool valid = reindentJSON(body, indented);
      std::string want = "head:";
      if (valid) appendEscapedText(want, indented);
      std::string out = "head:";
      EXPECT_EQ(appendReindentedEscaped(out, body), valid);
      EXPECT_TRUE(out == want);
    }
  });
}

TEST(ReindentJSON, ReplyOfManyBytesGetsTheExactLayout) {
  std::string body = "[";
  std::string want = "[";
  for (int i = 0; i < 20000; ++i) {
    body += (i > 0 ? ", " : "") + std::string("{ \"i\" : ") + std::to_string(i) + " }";
    want += (i > 0 ? ",\n  " : "\n  ") + std::string("{\n    \"i\": ") + std::to_string(i) + "\n  }";
  }
  body += "]";
  want += "\n]";
  std::string out;
  ASSERT_TRUE(reindentJSON(body, out));
  EXPECT_TRUE(out == want);
}

}  // namespace
}  // namespace kelvane
