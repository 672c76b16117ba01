#include "json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `levels` arrays, one inside the other, around `inner`.
std::string nestedArrays(std::size_t levels, std::string_view inner = "") {
  return repeat("[", levels) + std::string(inner) + repeat("]", levels);
}

// Runs `work` on a thread whose stack is far too small for a recursion that
// follows the nesting of the data (a few hundred bytes per level would need
// megabytes at these depths), so a recursive implementation crashes the test.
void onSmallStack(const std::function<void()>& work) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  pthread_t thread;
  void* (*run)(void*) = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// ---- Request lines ------------------------------------------------------------

struct RequestCase {
  std::string_view line;
  bool decodes;
  std::string_view jsonrpc = "";
  std::string_view id = "";
  std::string_view method = "";
  std::string_view params = "";
};

const RequestCase kRequestCases[] = {
    // Shape of the line.
    {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{}})", true, "2.0", "7", "ping", "{}"},
    {"null", true},
    {"{}", true},
    {" \t\r\n{ \"id\" :\t1 ,\n\"method\" : \"m\" }\r\n ", true, "", "1", "m"},
    {R"([{"id":1,"method":"ping"}])", false},
    {R"("ping")", false},
    {"5", false},
    {"true", false},
    {R"({"id":1}{"id":2})", false},
    {R"({"id":1} x)", false},
    {"{\"id\":1}\0"sv, false},
    {"nullnull", false},
    {"\xEF\xBB\xBF{\"method\":\"ping\"}", false},
    {R"({"id":1,})", false},
    {R"({,})", false},
    {R"({"id" 1})", false},
    {R"({'id':1})", false},
    {R"({"id":1)", false},
    {R"({"method":"ping)", false},
    {"", false},
    // Text fields take a string or null only.
    {R"({"jsonrpc":2,"method":"ping"})", false},
    {R"({"method":true})", false},
    {R"({"method":{}})", false},
    {R"({"method":[]})", false},
    {R"({"method":null})", true},
    {R"({"method":"tools\/call","jsonrpc":"\u0032.0"})", true, "2.0", "", "tools/call"},
    // Keys: exact, then without regard to case; others ignored.
    {R"({"ID":1,"Method":"ping","JSONRPC":"x","Params":[2]})", true, "x", "1", "ping", "[2]"},
    {R"({"iD":"a","mEtHoD":"b"})", true, "", R"("a")", "b"},
    {"{\"param\xC5\xBF\":[1],\"j\xC5\xBFonrpc\":\"v\"}", true, "v", "", "", "[1]"},
    {R"({"param\u017f":true})", true, "", "", "", "true"},
    {"{\"m\xC3\xA9thod\":\"x\",\"ids\":1,\"i\":2}", true},
    {R"({"unknown":[{"deep":true}],"other":"x"})", true},
    // Duplicates: the last wins, but a null never replaces a text.
    {R"({"method":"a","method":"b"})", true, "", "", "b"},
    {R"({"method":"a","METHOD":"b"})", true, "", "", "b"},
    {R"({"METHOD":"b","method":"a"})", true, "", "", "a"},
    {R"({"method":"a","method":null})", true, "", "", "a"},
    {R"({"id":1,"id":null})", true, "", "null"},
    {R"({"id":null})", true, "", "null"},
    {R"({"id":1,"Id":"x"})", true, "", R"("x")"},
    // Raw fields keep the value's exact bytes.
    {R"({"id": { "a" : [1, 2] } ,"params":  "x\u0041\/" })", true, "", R"({ "a" : [1, 2] })", "",
     R"("x\u0041\/")"},
    {R"({"id":1.50})", true, "", "1.50"},
    {R"({"id":-0.0e+5})", true, "", "-0.0e+5"},
    {R"({"id":1e400})", true, "", "1e400"},
    {R"({"id":"a<b"})", true, "", R"("a<b")"},
    // Strings: escapes resolved, invalid UTF-8 and lone surrogates as U+FFFD.
    {R"({"method":"\u0070ing"})", true, "", "", "ping"},
    {"{\"method\":\"a\xFF" "b\"}", true, "", "", "a\xEF\xBF\xBD" "b"},
    {"{\"method\":\"\xE2\x82\"}", true, "", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"method\":\"\xC0\xAF\"}", true, "", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"method\":\"\xED\xA0\x80\"}", true, "", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"method\":\"\xF4\x90\x80\x80\"}", true, "", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"method\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true, "", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {R"({"method":"\ud800"})", true, "", "", "\xEF\xBF\xBD"},
    {R"({"method":"\udc00x"})", true, "", "", "\xEF\xBF\xBDx"},
    {R"({"method":"\ud800\u0041"})", true, "", "", "\xEF\xBF\xBD" "A"},
    {R"({"method":"\ud83d\ude00"})", true, "", "", "\xF0\x9F\x98\x80"},
    {R"({"method":"\udc00\ud83d\ude00"})", true, "", "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {R"({"method":"\u0000"})", true, "", "", "\0"sv},
    {"{\"method\":\"a\tb\"}", false},
    {"{\"method\":\"a\x01\"}", false},
    {R"({"method":"\x"})", false},
    {R"({"method":"\u12"})", false},
    {R"({"method":"\u12g4"})", false},
    {R"({"method":"\U0041"})", false},
    // Numbers by the strict grammar, also where they are ignored.
    {R"({"x":01})", false},
    {R"({"x":+1})", false},
    {R"({"x":.5})", false},
    {R"({"x":1.})", false},
    {R"({"x":-})", false},
    {R"({"x":1e})", false},
    {R"({"x":1e+})", false},
    {R"({"x":0x1})", false},
    {R"({"x":-0.5E-3})", true},
    {R"({"x":nul})", false},
    {R"({"x":nullx})", false},
    {R"({"x":True})", false},
};

TEST(DecodeRpcRequest, Table) {
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(std::string(c.line));
    rpcRequest req;
    ASSERT_EQ(decodeRpcRequest(c.line, req), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(req.JSONRPC, c.jsonrpc);
    EXPECT_EQ(req.ID.bytes, c.id);
    EXPECT_EQ(req.Method, c.method);
    EXPECT_EQ(req.Params.bytes, c.params);
  }
}

TEST(DecodeRpcRequest, StartsFromAnEmptyRequest) {
  rpcRequest req{"old", {"9"}, "old", {"[]"}};
  ASSERT_TRUE(decodeRpcRequest(R"({"method":"ping"})", req));
  EXPECT_EQ(req.JSONRPC, "");
  EXPECT_TRUE(req.ID.empty());
  EXPECT_TRUE(req.Params.empty());
}

// The limit counts every level of the line: the request object is the first.
TEST(DecodeRpcRequest, NestingLimitCountsTheWholeLine) {
  onSmallStack([] {
    for (std::string_view key : {"id"sv, "params"sv, "ignored"sv}) {
      SCOPED_TRACE(std::string(key));
      const std::string head = "{\"" + std::string(key) + "\":";
      rpcRequest req;
      EXPECT_TRUE(decodeRpcRequest(head + nestedArrays(kMaxNesting - 1) + "}", req));
      EXPECT_FALSE(decodeRpcRequest(head + nestedArrays(kMaxNesting) + "}", req));
    }
    rpcRequest req;
    ASSERT_TRUE(decodeRpcRequest("{\"id\":" + nestedArrays(kMaxNesting - 1, "7") + "}", req));
    EXPECT_EQ(req.ID.bytes, nestedArrays(kMaxNesting - 1, "7"));
  });
}

// ---- tools/call params -----------------------------------------------------------

struct ParamsCase {
  std::string_view text;
  bool decodes;
  std::string_view name = "";
  std::string_view arguments = "{}";  // as written back
};

const ParamsCase kParamsCases[] = {
    {R"({"name":"restart_app","arguments":{"app":"shop"}})", true, "restart_app", R"({"app":"shop"})"},
    {"null", true},
    {"{}", true},
    {"", false},
    {"[]", false},
    {R"({"Name":"x","ARGUMENTS":{"a":true}})", true, "x", R"({"a":true})"},
    {R"({"name":5})", false},
    {R"({"name":["x"]})", false},
    {R"({"name":"a","name":null})", true, "a"},
    {R"({"arguments":[]})", false},
    {R"({"arguments":"x"})", false},
    {R"({"arguments":1})", false},
    {R"({"arguments":null})", true},
    {R"({"arguments":{"a":1},"arguments":{"b":2}})", true, "", R"({"b":2})"},
    {R"({"arguments":{"a":1},"arguments":null})", true},
    // Argument keys are taken exactly; the last duplicate wins.
    {R"({"arguments":{"App":1,"app":2,"a":3,"a":4}})", true, "", R"({"App":1,"a":4,"app":2})"},
    {R"({"arguments":{"\u0061":{"b":1},"a":{"c":2}}})", true, "", R"({"a":{"c":2}})"},
    {"{\"arguments\":{\"\xFF\":1}}", true, "", "{\"\xEF\xBF\xBD\":1}"},
    // Generic values of every kind.
    {R"({"arguments":{"x":{"y":[true,false,null,"s",1.5,-0,[],{}]}}})", true, "",
     R"({"x":{"y":[true,false,null,"s",1.5,-0,[],{}]}})"},
    {R"({"arguments":{"n":1.50,"m":1e2,"k":-12.5e-1}})", true, "", R"({"k":-1.25,"m":100,"n":1.5})"},
    // Numbers beyond the double range fail; below it they read as zero.
    {R"({"arguments":{"a":1e400}})", false},
    {R"({"arguments":{"a":[-1e400]}})", false},
    {R"({"arguments":{"a":1.7976931348623159e308}})", false},
    {R"({"arguments":{"a":1e-400,"b":-1e-400}})", true, "", R"({"a":0,"b":-0})"},
    {R"({"arguments":{"a":1.7976931348623157e308}})", true, "", R"({"a":1.7976931348623157e+308})"},
    {R"({"arguments":{"a":2.4703282292062328e-324}})", true, "", R"({"a":5e-324})"},
    {R"({"arguments":{"a":0.1e1,"b":100000000000000000000000e-3}})", true, "", R"({"a":1,"b":100000000000000000000})"},
};

TEST(DecodeToolCallParams, Table) {
  for (const ParamsCase& c : kParamsCases) {
    SCOPED_TRACE(std::string(c.text));
    toolCallParams params;
    ASSERT_EQ(decodeToolCallParams(c.text, params), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(params.Name, c.name);
    JsonValue arguments = JsonValue::object();
    arguments.asObject().swap(params.Arguments);
    EXPECT_EQ(toJson(arguments), c.arguments);
  }
}

TEST(DecodeToolCallParams, NestingLimitCountsTheParamsObject) {
  onSmallStack([] {
    // params (1) + arguments (2) + the arrays.
    const auto text = [](std::size_t arrays) {
      return R"({"arguments":{"a":)" + nestedArrays(arrays) + "}}";
    };
    toolCallParams params;
    EXPECT_TRUE(decodeToolCallParams(text(kMaxNesting - 2), params));
    EXPECT_FALSE(decodeToolCallParams(text(kMaxNesting - 1), params));
  });
}

// ---- Generic values ---------------------------------------------------------------

TEST(ParseJson, ReadsAnyOneValue) {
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
    JsonValue v;
    ASSERT_EQ(parseJson(c.text, v), c.parses);
    if (c.parses) {
      EXPECT_EQ(toJson(v), c.written);
    }
  }
}

TEST(ParseJson, NumbersAreCorrectlyRoundedDoubles) {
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
    JsonValue v;
    ASSERT_TRUE(parseJson(c.text, v));
    EXPECT_EQ(v.asNumber(), c.value);
  }
  JsonValue negativeZero;
  ASSERT_TRUE(parseJson("-1e-400", negativeZero));
  EXPECT_EQ(negativeZero.asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(negativeZero.asNumber()));
}

// Values built in code may nest deeper than any input.
TEST(JsonValue, VeryDeepValuesNeedNoRecursion) {
  onSmallStack([] {
    constexpr std::size_t kDepth = 100'000;
    JsonValue deep;
    for (std::size_t i = 0; i < kDepth; ++i) {
      JsonArray wrapper;
      wrapper.push_back(std::move(deep));
      deep = JsonValue::array(std::move(wrapper));
    }
    JsonValue copy = deep.clone();
    EXPECT_EQ(toJson(copy), nestedArrays(kDepth, "null"));
    JsonValue record = JsonValue::record();
    record.asRecord().emplace_back("r", std::move(copy));
    JsonValue mixed = JsonValue::object();
    mixed.asObject().emplace("o", std::move(record));
    std::string want = R"({"o":{"r":)";
    want += nestedArrays(kDepth, "null");
    want += "}}";
    EXPECT_EQ(toJson(mixed.clone()), want);
  });
}

TEST(JsonValue, DecodedLimitDepthRoundTrips) {
  onSmallStack([] {
    for (std::string_view pair : {"[]"sv, "{\"k\":}"sv}) {
      const std::size_t split = pair.size() - 1;
      const std::string text = repeat(pair.substr(0, split), kMaxNesting) + "1" +
                               repeat(pair.substr(split), kMaxNesting);
      JsonValue v;
      ASSERT_TRUE(parseJson(text, v));
      JsonValue copy = v.clone();
      EXPECT_EQ(toJson(copy), text);
      EXPECT_FALSE(parseJson(repeat(pair.substr(0, split), 1) + text + repeat(pair.substr(split), 1), v));
    }
  });
}

TEST(JsonValue, CloneIsIndependentAndMoveFromADescendantWorks) {
  JsonValue original;
  ASSERT_TRUE(parseJson(R"({"a":[1,{"b":"x"}],"c":true})", original));
  JsonValue copy = original.clone();
  copy.asObject().at("a").asArray().push_back(JsonValue::null());
  EXPECT_EQ(toJson(original), R"({"a":[1,{"b":"x"}],"c":true})");
  EXPECT_EQ(toJson(copy), R"({"a":[1,{"b":"x"},null],"c":true})");

  // Replacing a value by one of its own children.
  copy = std::move(copy.asObject().at("a").asArray()[1]);
  EXPECT_EQ(toJson(copy), R"({"b":"x"})");
}

// ---- Writer ------------------------------------------------------------------------

TEST(WriteJsonString, Escapes) {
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
      {"a\x80" "b", R"("a\ufffdb")"},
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
    writeJsonString(out, c.text);
    EXPECT_EQ(out.substr(0, 1), ">");
    EXPECT_EQ(out.substr(1), c.written);
  }
}

TEST(WriteJson, Doubles) {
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
    EXPECT_EQ(toJson(JsonValue::number(c.value)), c.written);
  }
}

TEST(WriteJson, ValuesAndOrder) {
  struct Case {
    const char* name;
    JsonValue (*make)();
    std::string_view written;
  };
  const Case cases[] = {
      {"null", [] { return JsonValue(); }, "null"},
      {"booleans",
       [] {
         JsonArray a;
         a.push_back(JsonValue::boolean(true));
         a.push_back(JsonValue::boolean(false));
         return JsonValue::array(std::move(a));
       },
       "[true,false]"},
      {"integers",
       [] {
         JsonArray a;
         for (std::int64_t i : {std::int64_t{-32601}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}) {
           a.push_back(JsonValue::integer(i));
         }
         return JsonValue::array(std::move(a));
       },
       "[-32601,0,-9223372036854775808,9223372036854775807]"},
      {"empty containers",
       [] {
         JsonObject o;
         o.emplace("a", JsonValue::array());
         o.emplace("o", JsonValue::object());
         o.emplace("r", JsonValue::record());
         return JsonValue::object(std::move(o));
       },
       R"({"a":[],"o":{},"r":{}})"},
      {"object keys by unsigned bytes",
       [] {
         JsonValue o = JsonValue::object();
         for (const char* key : {"b", "\xC3\xA9", "ab", "B", "a", ""}) o.asObject().emplace(key, JsonValue::integer(1));
         return o;
       },
       "{\"\":1,\"B\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xC3\xA9\":1}"},
      {"records keep their order, keys escaped",
       [] {
         JsonRecord r;
         r.emplace_back("z", JsonValue::text("1"));
         r.emplace_back("a<", JsonValue::text("2"));
         return JsonValue::record(std::move(r));
       },
       R"({"z":"1","a\u003c":"2"})"},
      {"reply envelope",
       [] {
         JsonObject error;
         error.emplace("message", JsonValue::text("method not found: Ping"));
         error.emplace("code", JsonValue::integer(-32601));
         JsonObject reply;
         reply.emplace("jsonrpc", JsonValue::text("2.0"));
         reply.emplace("id", JsonValue::raw({"3"}));
         reply.emplace("error", JsonValue::object(std::move(error)));
         return JsonValue::object(std::move(reply));
       },
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    writeJson(out, c.make());
    EXPECT_EQ(out.substr(0, 1), "x");
    EXPECT_EQ(out.substr(1), c.written);
  }
}

TEST(WriteJson, RawTextIsCompactedNotQuoted) {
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
    EXPECT_EQ(toJson(JsonValue::raw({std::string(c.raw)})), c.written);
  }
}

TEST(WriteJson, DecodedIdComesBackCompact) {
  rpcRequest req;
  ASSERT_TRUE(decodeRpcRequest(R"({"id": {"k" : [ "<" , 1.50 ]}, "method":"ping"})", req));
  JsonObject reply;
  reply.emplace("id", JsonValue::raw(req.ID));
  EXPECT_EQ(toJson(JsonValue::object(std::move(reply))), R"({"id":{"k":["\u003c",1.50]}})");
}

// ---- Validity --------------------------------------------------------------------

TEST(IsValidJson, Table) {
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
    EXPECT_EQ(isValidJson(c.body), c.valid);
  }
}

TEST(IsValidJson, NestingLimit) {
  onSmallStack([] {
    EXPECT_TRUE(isValidJson(nestedArrays(kMaxNesting)));
    EXPECT_FALSE(isValidJson(nestedArrays(kMaxNesting + 1)));
    EXPECT_TRUE(isValidJson(repeat("{\"a\":", kMaxNesting) + "0" + repeat("}", kMaxNesting)));
    EXPECT_FALSE(isValidJson(repeat("{\"a\":", kMaxNesting + 1) + "0" + repeat("}", kMaxNesting + 1)));
  });
}

// ---- Re-indentation -----------------------------------------------------------

TEST(ReindentJson, Table) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  const Case cases[] = {
      {"  {\"n\": 5, \"e\": [ ] }\n", "{\n  \"n\": 5,\n  \"e\": []\n}\n"},
      {"{ }", "{}"},
      {"[ \n ]", "[]"},
      {"{\"b\":1,\"a\":{}}", "{\n  \"b\": 1,\n  \"a\": {}\n}"},
      {"[1,[2,{\"k\":null}],\"x\"]",
       "[\n  1,\n  [\n    2,\n    {\n      \"k\": null\n    }\n  ],\n  \"x\"\n]"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]"},
      {"1.50", "1.50"},
      {" true \r\n\t", "true \r\n\t"},
      {"\"\\u0041\\/ <\"", "\"\\u0041\\/ <\""},
      {"{\"a\" :\t\"\xFF\"}", "{\n  \"a\": \"\xFF\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::string out;
    ASSERT_TRUE(reindentJson(c.body, out));
    EXPECT_EQ(out, c.text);
  }
}

TEST(ReindentJson, InvalidBodyLeavesOutputEmpty) {
  for (std::string_view body : {""sv, "{} {}"sv, "[1,]"sv, "plain text"sv, "\"a\nb\""sv}) {
    SCOPED_TRACE(std::string(body));
    std::string out = "stale";
    EXPECT_FALSE(reindentJson(body, out));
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

TEST(ReindentJson, OutputLimit) {
  onSmallStack([] {
    constexpr std::size_t kFittingLevels = 4096;
    static_assert(2 * kFittingLevels * kFittingLevels == kMaxReindentBytes);
    std::string out;
    ASSERT_TRUE(reindentJson(nestedArrays(kFittingLevels), out));
    EXPECT_EQ(out.size(), kMaxReindentBytes);
    EXPECT_TRUE(out == reindentedNestedArrays(kFittingLevels));

    for (const std::string& body : {nestedArrays(kFittingLevels) + "\n", nestedArrays(kFittingLevels + 1),
                                    nestedArrays(kMaxNesting)}) {
      SCOPED_TRACE(body.size());
      std::string refused = "stale";
      EXPECT_FALSE(reindentJson(body, refused));
      EXPECT_EQ(refused, "");
      // The oversized text was never built.
      EXPECT_LE(refused.capacity(), kMaxReindentBytes);
    }
  });
}

TEST(ReindentJson, ReplyOfManyBytesGetsTheExactLayout) {
  std::string body = "[";
  std::string want = "[";
  for (int i = 0; i < 20000; ++i) {
    body += (i > 0 ? ", " : "") + std::string("{ \"i\" : ") + std::to_string(i) + " }";
    want += (i > 0 ? ",\n  " : "\n  ") + std::string("{\n    \"i\": ") + std::to_string(i) + "\n  }";
  }
  body += "]";
  want += "\n]";
  std::string out;
  ASSERT_TRUE(reindentJson(body, out));
  EXPECT_TRUE(out == want);
}

// ---- Trimming ---------------------------------------------------------------------

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0x\xC2\xA0", "x"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {" \xC2\xA0 \xE3\x80\x80 ", ""},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {" \xFF x \xFF ", "\xFF x \xFF"},
      {"x \xA0", "x \xA0"},
      {"\xA0 x", "\xA0 x"},
      {"x\xC2", "x\xC2"},
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"\xE3\x80 x", "\xE3\x80 x"},
      {"x\x80\xE3\x80\x80", "x\x80"},
      {"\0 x"sv, "\0 x"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trimSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace kelvane
