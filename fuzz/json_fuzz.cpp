// libFuzzer entry point for the JSON reader, writer, re-indenter and trimmer.
// Besides crashes and sanitizer reports it traps on broken invariants that
// hold for every input:
//   - a text that parses is valid JSON, and writing it is a fixed point:
//     parse(write(v)) writes the same bytes again;
//   - raw ids and params that decode are written back as valid JSON;
//   - a re-indented body, read back from its escaped form, is valid JSON,
//     compacts back to the compact form of the input (member order,
//     duplicates and string bytes all kept, when the input is valid UTF-8),
//     and re-indenting it again gives the same text;
//   - trimming is idempotent and yields a part of the input.
//
// Built by CMake with -DKELVANE_FUZZ=ON and clang; `make fuzz` runs it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json.h"
#include "rpc.h"
#include "text.h"

namespace {

using fuzzcheck::isUtf8;
using fuzzcheck::require;

void checkParseAndWrite(std::string_view text) {
  kelvane::JsonValue value;
  if (!kelvane::parseJson(text, value)) return;
  require(kelvane::isValidJson(text));
  const std::string written = kelvane::toJson(value);
  require(kelvane::isValidJson(written));
  kelvane::JsonValue again;
  require(kelvane::parseJson(written, again));
  require(kelvane::toJson(again) == written);
  require(kelvane::toJson(value.clone()) == written);
}

void checkRawWritesValidJson(const kelvane::RawJson& raw) {
  if (raw.empty()) return;
  require(kelvane::isValidJson(raw.bytes));
  require(kelvane::isValidJson(kelvane::toJson(kelvane::JsonValue::raw(raw))));
}

void checkDecoders(std::string_view text) {
  kelvane::rpcRequest request;
  if (kelvane::decodeRpcRequest(text, request)) {
    checkRawWritesValidJson(request.ID);
    checkRawWritesValidJson(request.Params);
  }
  kelvane::toolCallParams params;
  if (kelvane::decodeToolCallParams(text, params)) {
    kelvane::JsonValue arguments = kelvane::JsonValue::object();
    arguments.asObject().swap(params.Arguments);
    require(kelvane::isValidJson(kelvane::toJson(arguments)));
  }
}

// The escaped re-indentation reads back as a JSON string.
std::string readBack(const std::string& escaped) {
  kelvane::JsonValue text;
  require(kelvane::parseJson("\"" + escaped + "\"", text) && text.isString());
  return text.asString();
}

// The text without the white space between its tokens, as the writer copies
// a raw value; only meaningful for valid JSON.
std::string compactForm(std::string_view valid) {
  return kelvane::toJson(kelvane::JsonValue::raw(kelvane::RawJson{std::string(valid)}));
}

void checkReindent(std::string_view text) {
  std::string out = "kept";
  if (!kelvane::appendReindentedEscaped(out, text)) {
    require(out == "kept");
    return;
  }
  require(kelvane::isValidJson(text));
  const std::string indented = readBack(out.substr(4));
  require(kelvane::isValidJson(indented));
  require(indented.size() <= kelvane::kMaxReindentBytes);
  // Bytes that are not UTF-8 come back from the escaped form as U+FFFD, so
  // only a valid UTF-8 input can be compared byte for byte.
  if (isUtf8(text)) require(compactForm(indented) == compactForm(text));
  std::string twice;
  require(kelvane::appendReindentedEscaped(twice, indented));
  require(readBack(twice) == indented);
}

void checkTrim(std::string_view text) {
  const std::string_view trimmed = kelvane::trimSpace(text);
  require(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  require(kelvane::trimSpace(trimmed) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkParseAndWrite(text);
  checkDecoders(text);
  checkReindent(text);
  checkTrim(text);
  return 0;
}
