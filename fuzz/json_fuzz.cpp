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
//   - an id key exists exactly for valid JSON; a string's key is that of
//     the string written back from its text (when decoding replaced
//     nothing), and a number's key stays under a spelling of the same value
//     and changes under one of another.
//   - trimming is idempotent and yields a part of the input;
//   - the value count agrees with the validity check under any bound, and
//     a text valid under a bound stays valid under every larger one.
//
// Built by CMake with -DKELVANE_FUZZ=ON and clang; `make fuzz` runs it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "protocol/rpc.h"

namespace {

using fuzzcheck::isUTF8;
using fuzzcheck::require;

void checkParseAndWrite(std::string_view text) {
  const std::optional<kelvane::JSONValue> value = kelvane::parseJSON(text);
  if (!value) return;
  require(kelvane::isValidJSON(text));
  const std::string written = kelvane::toJSON(*value);
  require(kelvane::isValidJSON(written));
  const std::optional<kelvane::JSONValue> again = kelvane::parseJSON(written);
  require(again.has_value());
  require(kelvane::toJSON(*again) == written);
  require(kelvane::toJSON(value->clone()) == written);
}

void checkShape(std::string_view text) {
  const bool valid = kelvane::isValidJSON(text);
  require((kelvane::jsonShape(text, text.size() + 1) == kelvane::JSONShape::Valid) == valid);
  for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const kelvane::JSONShape shape = kelvane::jsonShape(text, bound);
    if (shape == kelvane::JSONShape::Valid) require(valid && kelvane::jsonShape(text, bound + 1) == shape);
    if (!valid) require(shape != kelvane::JSONShape::Valid);
  }
}

void checkRawWritesValidJSON(const kelvane::RawJSON& raw) {
  if (raw.empty()) return;
  require(kelvane::isValidJSON(raw.bytes));
  require(kelvane::isValidJSON(kelvane::toJSON(kelvane::JSONValue::raw(raw))));
}

void checkDecoders(std::string_view text) {
  if (const std::optional<kelvane::rpcRequest> request = kelvane::decodeRPCRequest(text)) {
    checkRawWritesValidJSON(request->ID);
    checkRawWritesValidJSON(request->Params);
  }
  if (std::optional<kelvane::toolCallParams> params = kelvane::decodeToolCallParams(text)) {
    kelvane::JSONValue arguments = kelvane::JSONValue::object();
    arguments.asObject().swap(params->Arguments);
    require(kelvane::isValidJSON(kelvane::toJSON(arguments)));
  }
}

// The escaped re-indentation reads back as a JSON string.
std::string readBack(const std::string& escaped) {
  const std::optional<kelvane::JSONValue> text = kelvane::parseJSON("\"" + escaped + "\"");
  require(text.has_value() && text->isString());
  return text->asString();
}

// The text without the white space between its tokens, as the writer copies
// a raw value; only meaningful for valid JSON.
std::string compactForm(std::string_view valid) {
  return kelvane::toJSON(kelvane::JSONValue::raw(kelvane::RawJSON{std::string(valid)}));
}

void checkReindent(std::string_view text) {
  std::string out = "kept";
  if (!kelvane::appendReindentedEscaped(out, text)) {
    require(out == "kept");
    return;
  }
  require(kelvane::isValidJSON(text));
  const std::string indented = readBack(out.substr(4));
  require(kelvane::isValidJSON(indented));
  require(indented.size() <= kelvane::kMaxReindentBytes);
  // Bytes that are not UTF-8 come back from the escaped form as U+FFFD, so
  // only a valid UTF-8 input can be compared byte for byte.
  if (isUTF8(text)) require(compactForm(indented) == compactForm(text));
  std::string twice;
  require(kelvane::appendReindentedEscaped(twice, indented));
  require(readBack(twice) == indented);
}

void checkIdKey(std::string_view text) {
  const std::optional<std::string> key = kelvane::jsonIdKey(text);
  require(key.has_value() == kelvane::isValidJSON(text));
  if (!key) return;
  const std::optional<kelvane::JSONValue> value = kelvane::parseJSON(text);
  if (value && value->isString() && value->asString().find("\xEF\xBF\xBD") == std::string::npos) {
    require(kelvane::jsonIdKey(kelvane::toJSON(*value)) == key);
  }
  // Numbers as spelt, since writing one back goes through a double.
  const std::string_view token = kelvane::trimBytes(text, " \t\r\n");
  if (!value || !value->isNumber() || token.find_first_of("eE") != std::string_view::npos) return;
  require(kelvane::jsonIdKey(std::string(token) + "e0") == key);
  if (token.find('.') != std::string_view::npos) {
    require(kelvane::jsonIdKey(std::string(token) + "0") == key);
  } else {
    require(kelvane::jsonIdKey(std::string(token) + ".0") == key);
    // Ten times the value (for zero, "00" is no number).
    if (value->asNumber() != 0) require(kelvane::jsonIdKey(std::string(token) + "0") != key);
  }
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
  checkShape(text);
  checkDecoders(text);
  checkReindent(text);
  checkIdKey(text);
  checkTrim(text);
  return 0;
}
