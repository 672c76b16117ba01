// JSON as this program reads and writes it: a generic value, the raw text of
// an id, the members of one object, the one compact writer, and the validity check and re-indenter for reply bodies.
//
// Nothing here recurses along the nesting of the input: values nest up to
// kMaxNesting levels and are built, written, copied and destroyed with
// explicit stacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

// Objects and arrays may nest this deep anywhere in a text; deeper fails.
inline constexpr std::size_t kMaxNesting = 10000;
// A reply whose re-indentation would be longer than this is shown as
// trimmed raw text instead.
inline constexpr std::size_t kMaxReindentBytes = 32u * 1024 * 1024;

// The bytes of one JSON value exactly as they stood in the input; empty when
// the member was absent, the four bytes null when it was null.
struct RawJson {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::string orders by unsigned bytes, which is the key order of the writer.
using JsonObject = std::map<std::string, JsonValue>;
// Members written in the order stored, not sorted (the catalogue's records).
using JsonRecord = std::vector<std::pair<std::string, JsonValue>>;

// A generic JSON value. Move-only: copies go through clone(), which, like
// the destructor, does not recurse.
class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, Integer, String, Array, Object, Record, Raw };

  JsonValue() = default;  // null
  ~JsonValue();
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Storage(b)); }
  static JsonValue number(double d) { return JsonValue(Storage(d)); }
  static JsonValue integer(std::int64_t i) { return JsonValue(Storage(i)); }
  static JsonValue text(std::string s) { return JsonValue(Storage(std::move(s))); }
  static JsonValue array(JsonArray a = {}) { return JsonValue(Storage(std::move(a))); }
  static JsonValue object(JsonObject o = {}) { return JsonValue(Storage(std::move(o))); }
  static JsonValue record(JsonRecord r = {}) { return JsonValue(Storage(std::move(r))); }
  static JsonValue raw(RawJson r) { return JsonValue(Storage(std::move(r))); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors require the matching kind.
  bool asBool() const { return std::get<bool>(storage_); }
  double asNumber() const { return std::get<double>(storage_); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  const JsonArray& asArray() const { return std::get<JsonArray>(storage_); }
  JsonArray& asArray() { return std::get<JsonArray>(storage_); }
  const JsonObject& asObject() const { return std::get<JsonObject>(storage_); }
  JsonObject& asObject() { return std::get<JsonObject>(storage_); }
  const JsonRecord& asRecord() const { return std::get<JsonRecord>(storage_); }
  JsonRecord& asRecord() { return std::get<JsonRecord>(storage_); }
  const RawJson& asRaw() const { return std::get<RawJson>(storage_); }

  // A deep copy, built without recursion.
  JsonValue clone() const;

 private:
  // The order of the alternatives follows Kind.
  using Storage = std::variant<std::monostate, bool, double, std::int64_t, std::string,
                               JsonArray, JsonObject, JsonRecord, RawJson>;
  explicit JsonValue(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// ---- Reading ------------------------------------------------------------

// Reads `text` as one JSON object or null (then only white space) and hands
// each member to `visit` in order: the key with its escapes resolved (invalid
// UTF-8 as U+FFFD) and the value's exact bytes, checked to be valid JSON
// nested at most kMaxNesting levels, the object counted. Returns false when
// the text is no such value or when `visit` returns false. null has no
// members.
using MemberVisitor = std::function<bool(const std::string& key, std::string_view value)>;
bool forEachMember(std::string_view text, const MemberVisitor& visit);

// Decodes any one JSON value into a generic value, with the same rules for
// strings (escapes resolved, invalid UTF-8 as U+FFFD), numbers (doubles; a
// magnitude beyond the double range fails) and nesting. Objects keep the
// last of duplicate keys.
bool parseJson(std::string_view text, JsonValue& out);

// ---- Writing ------------------------------------------------------------

// Appends the compact form of `value` to `out`: generic objects sorted by
// key, records in stored order, the program's string escapes, integers in
// decimal, doubles in their shortest round-trip form, raw texts compacted.
void writeJson(std::string& out, const JsonValue& value);
std::string toJson(const JsonValue& value);

// Appends `text` as a quoted JSON string with the writer's escapes.
void writeJsonString(std::string& out, std::string_view text);

// Appends `text` with the escapes of writeJsonString, without the quotes.
void appendEscapedText(std::string& out, std::string_view text);

// ---- Reply bodies -------------------------------------------------------

// True when `body` is exactly one JSON value, optionally framed by JSON
// white space, nested at most kMaxNesting levels. Invalid UTF-8 inside
// strings is allowed; raw control characters and bad escapes are not.
bool isValidJson(std::string_view body);

// Appends the re-indentation of `body` (two spaces per level, "key": value,
// empty containers on one line, the white space after the value kept),
// escaped as by appendEscapedText, without building the re-indented text on
// its own. Returns false, with `out` cut back to its size before the call,
// when the body is not valid JSON or its re-indentation would exceed
// kMaxReindentBytes.
bool appendReindentedEscaped(std::string& out, std::string_view body);

}  // namespace kelvane
