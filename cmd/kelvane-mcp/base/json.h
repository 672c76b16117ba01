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
#include <optional>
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
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
};

class JSONValue;
using JSONArray = std::vector<JSONValue>;
// std::string orders by unsigned bytes, which is the key order of the writer.
using JSONObject = std::map<std::string, JSONValue>;
// Members written in the order stored, not sorted (the catalogue's records).
using JSONRecord = std::vector<std::pair<std::string, JSONValue>>;

// A generic JSON value. Move-only: copies go through clone(), which, like
// the destructor, does not recurse.
class JSONValue {
 public:
  enum class Kind { Null, Bool, Number, Integer, String, Array, Object, Record, Raw };

  JSONValue() = default;  // null
  ~JSONValue();
  JSONValue(JSONValue&&) noexcept = default;
  JSONValue& operator=(JSONValue&& other) noexcept;
  JSONValue(const JSONValue&) = delete;
  JSONValue& operator=(const JSONValue&) = delete;

  static JSONValue null() { return JSONValue(); }
  static JSONValue boolean(bool b) { return JSONValue(Storage(b)); }
  static JSONValue number(double d) { return JSONValue(Storage(d)); }
  static JSONValue integer(std::int64_t i) { return JSONValue(Storage(i)); }
  static JSONValue text(std::string s) { return JSONValue(Storage(std::move(s))); }
  static JSONValue array(JSONArray a = {}) { return JSONValue(Storage(std::move(a))); }
  static JSONValue object(JSONObject o = {}) { return JSONValue(Storage(std::move(o))); }
  static JSONValue record(JSONRecord r = {}) { return JSONValue(Storage(std::move(r))); }
  static JSONValue raw(RawJSON r) { return JSONValue(Storage(std::move(r))); }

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
  const JSONArray& asArray() const { return std::get<JSONArray>(storage_); }
  JSONArray& asArray() { return std::get<JSONArray>(storage_); }
  const JSONObject& asObject() const { return std::get<JSONObject>(storage_); }
  JSONObject& asObject() { return std::get<JSONObject>(storage_); }
  const JSONRecord& asRecord() const { return std::get<JSONRecord>(storage_); }
  JSONRecord& asRecord() { return std::get<JSONRecord>(storage_); }
  const RawJSON& asRaw() const { return std::get<RawJSON>(storage_); }

  // A deep copy, built without recursion.
  JSONValue clone() const;

 private:
  // The order of the alternatives follows Kind.
  using Storage =
      std::variant<std::monostate, bool, double, std::int64_t, std::string, JSONArray, JSONObject, JSONRecord, RawJSON>;
  explicit JSONValue(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// The member `key` of an object; null when `value` is no object or has no
// such member.
const JSONValue* member(const JSONValue& value, std::string_view key);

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
// last of duplicate keys. Nothing when the text does not decode.
std::optional<JSONValue> parseJSON(std::string_view text);

// parseJSON as above, or, Exact, with a key that comes twice in any one
// object (after its escapes are resolved) failing the whole text: what
// another reader would take differently is refused (access tokens).
enum class JSONReading { LastKeyWins, Exact };
std::optional<JSONValue> parseJSON(std::string_view text, JSONReading reading);

// The identity of an id, from its raw bytes (one JSON value, optionally
// framed by white space): two ids are the same id exactly when their keys
// are equal. Keys are compared, never shown.
//   - A string is its text: escapes resolved, so "a/b" and "a\/b" are one
//     id; lone surrogates and bytes of invalid UTF-8 keep distinct forms,
//     none of them equal to U+FFFD.
//   - A number is its exact decimal value, however spelt and whatever its
//     size: 1, 1.0, 10E-1 and 0.1e1 are one id, so are 0, -0 and -0.0, but
//     9007199254740993 and 9007199254740992 are two. The work and the key
//     grow with the length of the spelling, not with the exponent's value.
//   - null, true and false are each their own id.
//   - An object or array is its bytes without the white space between
//     tokens: only a repeat of the same spelling is the same id.
// No two kinds share a key (1 is not "1"). Nothing when `rawValue` is not
// one valid JSON value.
std::optional<std::string> jsonIdKey(std::string_view rawValue);

// ---- Writing ------------------------------------------------------------

// Appends the compact form of `value` to `out`: generic objects sorted by
// key, records in stored order, the program's string escapes, integers in
// decimal, doubles in their shortest round-trip form, raw texts compacted.
void writeJSON(std::string& out, const JSONValue& value);
std::string toJSON(const JSONValue& value);

// Appends `text` as a quoted JSON string with the writer's escapes.
void writeJSONString(std::string& out, std::string_view text);

// Appends `text` with the escapes of writeJSONString, without the quotes.
void appendEscapedText(std::string& out, std::string_view text);

// ---- Reply bodies -------------------------------------------------------

// True when `body` is exactly one JSON value, optionally framed by JSON
// white space, nested at most kMaxNesting levels. Invalid UTF-8 inside
// strings is allowed; raw control characters and bad escapes are not.
bool isValidJSON(std::string_view body);

// Whether `text` is one valid JSON value (as isValidJSON) of at most
// `maxValues` values, counting every container and scalar. The walk stops at
// the first value over the bound, so a body can be refused before anything
// is built from it.
enum class JSONShape { Valid, Invalid, TooManyValues };
JSONShape jsonShape(std::string_view text, std::size_t maxValues);

// Appends the re-indentation of `body` (two spaces per level, "key": value,
// empty containers on one line, the white space after the value kept),
// escaped as by appendEscapedText, without building the re-indented text on
// its own. Returns false, with `out` cut back to its size before the call,
// when the body is not valid JSON or its re-indentation would exceed
// kMaxReindentBytes.
bool appendReindentedEscaped(std::string& out, std::string_view body);

}  // namespace kelvane
