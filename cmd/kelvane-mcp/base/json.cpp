#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/text.h"

namespace kelvane {
namespace {

constexpr std::size_t kNoEnd = std::string_view::npos;

constexpr char32_t kReplacementChar = 0xFFFD;

// ---- Lexical pieces shared by every reader ---------------------------------

bool isJSONSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte that a one-letter escape stands for; 0 for letters that are no
// such escape (\u is handled apart).
constexpr std::array<char, 128> kSimpleEscapes = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

char simpleEscape(char letter) {
  const auto c = static_cast<unsigned char>(letter);
  return c < kSimpleEscapes.size() ? kSimpleEscapes[c] : '\0';
}

bool isHex4(std::string_view s, std::size_t pos) {
  if (s.size() - pos < 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (hexValue(s[pos + k]) < 0) return false;
  }
  return true;
}

char32_t hex4(std::string_view s, std::size_t pos) {
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(hexValue(s[pos + k]));
  return v;
}

// Scans the string token that starts with the quote at `pos`; returns the
// position after its closing quote, or kNoEnd when it is not a valid string.
// Bytes of invalid UTF-8 are accepted here; readers that decode replace them.
std::size_t scanString(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNoEnd;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return kNoEnd;
    const char letter = s[i + 1];
    if (letter == 'u') {
      if (!isHex4(s, i + 2)) return kNoEnd;
      i += 6;
    } else if (simpleEscape(letter) != '\0') {
      i += 2;
    } else {
      return kNoEnd;
    }
  }
  return kNoEnd;
}

std::size_t skipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && isAsciiDigit(s[i])) ++i;
  return i;
}

// Scans a number by the strict grammar: no leading zeros, no plus sign, a
// digit on both sides of the point. Returns the position after it or kNoEnd.
std::size_t scanNumber(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isAsciiDigit(s[i])) return kNoEnd;
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    if (i + 1 >= s.size() || !isAsciiDigit(s[i + 1])) return kNoEnd;
    i = skipDigits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isAsciiDigit(s[i])) return kNoEnd;
    i = skipDigits(s, i);
  }
  return i;
}

constexpr std::string_view kLiterals[] = {"true", "false", "null"};

std::size_t scanLiteral(std::string_view s, std::size_t pos) {
  for (std::string_view literal : kLiterals) {
    if (s.substr(pos, literal.size()) == literal) return pos + literal.size();
  }
  return kNoEnd;
}

// The power of ten of the first significant digit of a number token, with a
// saturated exponent; only its sign matters, to tell overflow from underflow.
long long decimalMagnitude(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  const std::size_t intEnd = skipDigits(token, i);
  long long magnitude = 0;
  bool significant = false;
  for (std::size_t k = i; k < intEnd && !significant; ++k) {
    significant = token[k] != '0';
    magnitude = static_cast<long long>(intEnd - k) - 1;
  }
  std::size_t j = intEnd;
  if (j < token.size() && token[j] == '.') {
    const std::size_t fracStart = j + 1;
    j = skipDigits(token, fracStart);
    for (std::size_t k = fracStart; k < j && !significant; ++k) {
      significant = token[k] != '0';
      magnitude = -static_cast<long long>(k - fracStart) - 1;
    }
  }
  if (!significant) return std::numeric_limits<long long>::min();
  if (j < token.size()) {
    ++j;  // the e
    const bool negative = token[j] == '-';
    if (token[j] == '-' || token[j] == '+') ++j;
    long long exponent = 0;
    for (; j < token.size() && exponent < 1'000'000'000; ++j) exponent = exponent * 10 + (token[j] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Converts a number token (already scanned) to the nearest double. A
// magnitude beyond the double range fails; one below it reads as zero.
bool numberValue(std::string_view token, double& value) {
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec == std::errc() && ptr == end) return true;
  if (ec != std::errc::result_out_of_range || decimalMagnitude(token) >= 0) return false;
  value = token[0] == '-' ? -0.0 : 0.0;
  return true;
}

bool isSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// What the \u escape at `pos` of validated string contents stands for: a
// surrogate pair read as one character, a lone surrogate as itself.
UTF8Char unicodeEscapeAt(std::string_view s, std::size_t pos) {
  const char32_t unit = hex4(s, pos + 2);
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  if (high && s.size() - pos >= 12 && s[pos + 6] == '\\' && s[pos + 7] == 'u') {
    const char32_t low = hex4(s, pos + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 12};
  }
  return {unit, 6};
}

// Resolves the escape at `pos` (a backslash) of validated string contents;
// returns the position after it. Unpaired surrogates become U+FFFD.
std::size_t appendEscape(std::string_view s, std::size_t pos, std::string& out) {
  const char letter = s[pos + 1];
  if (letter != 'u') {
    out += simpleEscape(letter);
    return pos + 2;
  }
  const UTF8Char ch = unicodeEscapeAt(s, pos);
  appendUTF8(out, isSurrogate(ch.code) ? kReplacementChar : ch.code);
  return pos + ch.length;
}

// Appends the decoded contents of a validated string token (quotes
// included): escapes resolved, each byte of invalid UTF-8 as U+FFFD.
void appendDecodedString(std::string_view token, std::string& out) {
  const std::string_view s = token.substr(1, token.size() - 2);
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c != '\\') {
      const std::size_t length = decodeUTF8(s, i).length;
      if (length != 0) {
        i += length;
        continue;
      }
    }
    out.append(s, run, i - run);
    if (c == '\\') {
      i = appendEscape(s, i, out);
    } else {
      appendUTF8(out, kReplacementChar);
      ++i;
    }
    run = i;
  }
  out.append(s, run, i - run);
}

// ---- The structural walk -----------------------------------------------------

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  void skipSpace() {
    while (pos < text.size() && isJSONSpace(text[pos])) ++pos;
  }
  int peek() const { return pos < text.size() ? static_cast<unsigned char>(text[pos]) : -1; }
  bool consume(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos;
    return true;
  }
  bool atEnd() const { return pos == text.size(); }
};

enum class ScalarKind { String, Number, Literal };

// A sink may scan string tokens itself, to do its work on their bytes in
// the same pass (the re-indenter escapes them as it checks them); it then
// has scanString(text, pos) with the contract of the free scanString.
template <class Sink>
std::size_t scanStringFor(Sink& sink, std::string_view s, std::size_t pos) {
  if constexpr (requires { sink.scanString(s, pos); }) {
    return sink.scanString(s, pos);
  } else {
    return scanString(s, pos);
  }
}

// Reads one scalar token at the cursor and hands it to the sink.
template <class Sink>
bool readScalar(Cursor& cur, Sink& sink) {
  const int c = cur.peek();
  const std::size_t start = cur.pos;
  ScalarKind kind = ScalarKind::Literal;
  std::size_t end = kNoEnd;
  if (c == '"') {
    kind = ScalarKind::String;
    end = scanStringFor(sink, cur.text, start);
  } else if (c == '-' || isAsciiDigit(c)) {
    kind = ScalarKind::Number;
    end = scanNumber(cur.text, start);
  } else if (c >= 0) {
    end = scanLiteral(cur.text, start);
  }
  if (end == kNoEnd) return false;
  cur.pos = end;
  return sink.scalar(kind, cur.text.substr(start, end - start));
}

// Reads the string token at the cursor, quotes included, scanned as the
// sink scans strings; empty when there is no valid string.
template <class Sink>
std::string_view readStringToken(Cursor& cur, Sink& sink) {
  if (cur.peek() != '"') return {};
  const std::size_t start = cur.pos;
  const std::size_t end = scanStringFor(sink, cur.text, start);
  if (end == kNoEnd) return {};
  cur.pos = end;
  return cur.text.substr(start, end - start);
}

// Reads a member key and its colon. Always inlined: out of line, the keys
// of a 4 MiB reply cost its re-indentation some 5 % in calls.
template <class Sink>
[[gnu::always_inline]] inline bool readKey(Cursor& cur, Sink& sink) {
  cur.skipSpace();
  const std::string_view token = readStringToken(cur, sink);
  if (token.empty()) return false;
  cur.skipSpace();
  return cur.consume(':') && sink.key(token);
}

// Walks exactly one JSON value at the cursor (leading white space skipped,
// trailing white space left), validating it and reporting it to the sink.
// `depth` counts the containers already open around the value. The nesting
// lives in `closers`, not on the call stack. A sink stops the walk by
// returning false from any event.
//
// Sink events: open(opener, empty), close(closer) of a container that was
// not empty, comma(), key(token) after its colon, scalar(kind, token);
// tokens are the exact input bytes, quotes included.
template <class Sink>
bool walkValue(Cursor& cur, Sink& sink, std::size_t depth) {
  std::string closers;  // innermost last
  bool expectValue = true;
  for (;;) {
    if (expectValue) {
      cur.skipSpace();
      const int c = cur.peek();
      if (c != '{' && c != '[') {
        if (!readScalar(cur, sink)) return false;
        expectValue = false;
      } else {
        if (depth + closers.size() >= kMaxNesting) return false;
        ++cur.pos;
        const char closer = c == '{' ? '}' : ']';
        cur.skipSpace();
        const bool empty = cur.consume(closer);
        if (!sink.open(static_cast<char>(c), empty)) return false;
        if (empty) {
          expectValue = false;
        } else {
          closers.push_back(closer);
          if (closer == '}' && !readKey(cur, sink)) return false;
          continue;
        }
      }
    }
    if (closers.empty()) return true;
    cur.skipSpace();
    if (cur.consume(',')) {
      if (!sink.comma()) return false;
      if (closers.back() == '}' && !readKey(cur, sink)) return false;
      expectValue = true;
    } else if (cur.consume(closers.back())) {
      const char closer = closers.back();
      closers.pop_back();
      if (!sink.close(closer)) return false;
    } else {
      return false;
    }
  }
}

// Validates and ignores.
struct SkipSink {
  bool open(char, bool) { return true; }
  bool close(char) { return true; }
  bool comma() { return true; }
  bool key(std::string_view) { return true; }
  bool scalar(ScalarKind, std::string_view) { return true; }
};

// Counts the values (containers and scalars) and stops the walk once there
// are more than `limit`.
struct CountSink {
  std::size_t limit;
  std::size_t count = 0;
  bool add() { return ++count <= limit; }
  bool open(char, bool) { return add(); }
  bool close(char) { return true; }
  bool comma() { return true; }
  bool key(std::string_view) { return true; }
  bool scalar(ScalarKind, std::string_view) { return add(); }
};

// Builds a generic value. Containers under construction are addressed by
// pointer: a container only grows while it is the innermost open one, so the
// pointers to its open ancestors stay valid.
class ValueBuilder {
 public:
  // `exact`: a key that comes twice in one object fails the text.
  explicit ValueBuilder(bool exact = false) : exact_(exact) {}

  bool open(char opener, bool empty) {
    JSONValue* container = place(opener == '{' ? JSONValue::object() : JSONValue::array());
    if (container == nullptr) return false;
    if (!empty) open_.push_back(container);
    return true;
  }
  bool close(char) {
    open_.pop_back();
    return true;
  }
  bool comma() { return true; }
  bool key(std::string_view token) {
    key_.clear();
    appendDecodedString(token, key_);
    return true;
  }
  bool scalar(ScalarKind kind, std::string_view token) {
    switch (kind) {
      case ScalarKind::String: {
        std::string text;
        appendDecodedString(token, text);
        return place(JSONValue::text(std::move(text))) != nullptr;
      }
      case ScalarKind::Number: {
        double value = 0;
        if (!numberValue(token, value)) return false;
        return place(JSONValue::number(value)) != nullptr;
      }
      case ScalarKind::Literal:
        return place(token[0] == 'n' ? JSONValue::null() : JSONValue::boolean(token[0] == 't')) != nullptr;
    }
    return false;
  }
  JSONValue& root() { return root_; }

 private:
  // Null only for a repeated key when reading exactly.
  JSONValue* place(JSONValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JSONValue& parent = *open_.back();
    if (parent.kind() == JSONValue::Kind::Array) {
      parent.asArray().push_back(std::move(value));
      return &parent.asArray().back();
    }
    if (exact_) {
      auto [slot, added] = parent.asObject().try_emplace(std::move(key_), std::move(value));
      return added ? &slot->second : nullptr;
    }
    // The last of duplicate keys wins.
    return &parent.asObject().insert_or_assign(std::move(key_), std::move(value)).first->second;
  }

  bool exact_;
  JSONValue root_;
  std::vector<JSONValue*> open_;
  std::string key_;
};

// ---- Members of one object ------------------------------------------------------

bool consumeNull(Cursor& cur) {
  if (cur.text.substr(cur.pos, 4) != "null") return false;
  cur.pos += 4;
  return true;
}

// Members inside the object are one level deep.
constexpr std::size_t kMemberDepth = 1;

// Takes a member key only, decoded.
struct KeyDecoder {
  std::string& decoded;
  bool key(std::string_view token) {
    decoded.clear();
    appendDecodedString(token, decoded);
    return true;
  }
};

bool readMemberKey(Cursor& cur, std::string& key) {
  KeyDecoder decoder{key};
  return readKey(cur, decoder);
}

// ---- Writing -------------------------------------------------------------------

// How an ASCII byte is written inside a string: 0 as itself, 'u' as a \u
// escape, any other letter as a backslash and that letter.
constexpr std::array<char, 128> kStringEscapes = [] {
  std::array<char, 128> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Characters escaped even inside raw texts, where nothing else is touched.
bool isMarkupByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }
bool isLineSeparator(char32_t code) { return code == 0x2028 || code == 0x2029; }

void appendUnicodeEscape(std::string& out, char32_t code) {
  const char escape[] = {'\\', 'u', hexDigit(code >> 12), hexDigit(code >> 8), hexDigit(code >> 4), hexDigit(code)};
  out.append(escape, sizeof escape);
}

void writeInteger(std::string& out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// The shortest digits that read back as the same double, with the power of
// ten of the first digit: 1.5e-7 is {"15", -7}.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortestDigits(double value) {
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  ShortestDigits d;
  d.negative = sci[0] == '-';
  const std::string_view mantissa = sci.substr(d.negative ? 1 : 0, e - (d.negative ? 1 : 0));
  d.digits += mantissa[0];
  if (mantissa.size() > 2) d.digits.append(mantissa.substr(2));  // after the point
  const char* expBegin = sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0);
  std::from_chars(expBegin, sci.data() + sci.size(), d.exponent);
  return d;
}

// 1.5e-7, 1e+21: the exponent always signed, without leading zeros.
void writeExponentForm(std::string& out, const ShortestDigits& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  writeInteger(out, d.exponent < 0 ? -d.exponent : d.exponent);
}

// 0.000123, 123.45, 100000000000000000000.
void writePlainForm(std::string& out, const ShortestDigits& d) {
  const auto count = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - count), '0');
  } else {
    const auto point = static_cast<std::size_t>(d.exponent + 1);
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point);
  }
}

void writeDoubleDigits(std::string& out, double value) {
  const ShortestDigits d = shortestDigits(value);
  if (d.negative) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    writeExponentForm(out, d);
  } else {
    writePlainForm(out, d);
  }
}

void writeDouble(std::string& out, double value) {
  // Decoded numbers are always finite; anything else has no JSON form.
  if (!std::isfinite(value)) {
    out += "null";
  } else if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
  } else {
    writeDoubleDigits(out, value);
  }
}

// Copies a raw text without the white space between its tokens; inside its
// strings only <, >, &, U+2028 and U+2029 are escaped.
void writeRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
    return;
  }
  bool inString = false;
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (!inString) {
      if (isJSONSpace(c)) {
        out.append(raw, run, i - run);
        run = ++i;
        continue;
      }
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') inString = false;
    if (isMarkupByte(c)) {
      out.append(raw, run, i - run);
      appendUnicodeEscape(out, c);
      run = ++i;
      continue;
    }
    const UTF8Char ch = c < 0x80 ? UTF8Char{c, 1} : decodeUTF8(raw, i);
    if (isLineSeparator(ch.code)) {
      out.append(raw, run, i - run);
      appendUnicodeEscape(out, ch.code);
      run = i + ch.length;
    }
    i += ch.length == 0 ? 1 : ch.length;
  }
  out.append(raw, run, std::min(i, raw.size()) - run);
}

bool isContainer(const JSONValue& v) {
  const JSONValue::Kind k = v.kind();
  return k == JSONValue::Kind::Array || k == JSONValue::Kind::Object || k == JSONValue::Kind::Record;
}

void writeScalar(std::string& out, const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: out += "null"; break;
    case JSONValue::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case JSONValue::Kind::Number: writeDouble(out, v.asNumber()); break;
    case JSONValue::Kind::Integer: writeInteger(out, v.asInteger()); break;
    case JSONValue::Kind::String: writeJSONString(out, v.asString()); break;
    case JSONValue::Kind::Raw: writeRaw(out, v.asRaw().bytes); break;
    case JSONValue::Kind::Array:
    case JSONValue::Kind::Object:
    case JSONValue::Kind::Record: break;
  }
}

// One open container of the writer.
struct WriteFrame {
  const JSONValue* container;
  std::size_t index = 0;                   // arrays and records
  JSONObject::const_iterator member = {};  // objects
};

void openContainer(std::string& out, const JSONValue& v, std::vector<WriteFrame>& stack) {
  const bool isArray = v.kind() == JSONValue::Kind::Array;
  out += isArray ? '[' : '{';
  WriteFrame frame{&v};
  if (v.kind() == JSONValue::Kind::Object) frame.member = v.asObject().begin();
  stack.push_back(frame);
}

// Writes the separator and key of the frame's next member and returns its
// value; nullptr (after writing the closer) when the container is done.
const JSONValue* nextChild(std::string& out, WriteFrame& frame) {
  const JSONValue& c = *frame.container;
  const bool first = frame.index == 0;
  const JSONValue* child = nullptr;
  const std::string* key = nullptr;
  switch (c.kind()) {
    case JSONValue::Kind::Array:
      if (frame.index < c.asArray().size()) child = &c.asArray()[frame.index];
      break;
    case JSONValue::Kind::Record:
      if (frame.index < c.asRecord().size()) {
        key = &c.asRecord()[frame.index].first;
        child = &c.asRecord()[frame.index].second;
      }
      break;
    default:
      if (frame.member != c.asObject().end()) {
        key = &frame.member->first;
        child = &frame.member->second;
        ++frame.member;
      }
      break;
  }
  if (child == nullptr) {
    out += c.kind() == JSONValue::Kind::Array ? ']' : '}';
    return nullptr;
  }
  ++frame.index;
  if (!first) out += ',';
  if (key != nullptr) {
    writeJSONString(out, *key);
    out += ':';
  }
  return child;
}

// ---- Identity of ids -------------------------------------------------------------

// Kinds of id key, as their first byte, so that no number ever equals a
// string and no literal equals either.
constexpr char kStringKey = 's';
constexpr char kNumberKey = 'n';
constexpr char kLiteralKey = 'l';
constexpr char kContainerKey = 'c';

// Bytes that never occur in UTF-8: they mark, in a string key, what has no
// character of its own, so that distinct ids keep distinct keys.
constexpr char kLoneSurrogateMark = '\xFE';  // then the code unit, high byte first
constexpr char kInvalidByteMark = '\xFF';    // then the byte

// Appends the text of a validated string token (quotes included) as its
// characters in UTF-8. Unlike appendDecodedString it replaces nothing by
// U+FFFD: lone surrogates and bytes of invalid UTF-8 keep a marked form
// of their own.
void appendIdentityText(std::string_view token, std::string& out) {
  const std::string_view s = token.substr(1, token.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && s[i + 1] != 'u') {
      i = appendEscape(s, i, out);
    } else if (c == '\\') {
      const UTF8Char ch = unicodeEscapeAt(s, i);
      i += ch.length;
      if (isSurrogate(ch.code)) {
        out += kLoneSurrogateMark;
        out += static_cast<char>(ch.code >> 8);
        out += static_cast<char>(ch.code & 0xFF);
      } else {
        appendUTF8(out, ch.code);
      }
    } else if (const std::size_t length = c < 0x80 ? 1 : decodeUTF8(s, i).length; length != 0) {
      out.append(s, i, length);
      i += length;
    } else {
      out += kInvalidByteMark;
      out += s[i];
      ++i;
    }
  }
}

std::string_view withoutLeadingZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Appends the decimal of `exponent` + `shift`, where `exponent` is the sign
// and digits (no leading zeros) of an exponent as spelt, of any length, and
// `shift` is bounded by the length of the text. Exponents that fit a 64-bit
// integer are added as integers; longer ones are far larger than any shift,
// so the sum keeps their sign and is worked out on the digits.
void appendShiftedExponent(std::string& out, bool negative, std::string_view digits, long long shift) {
  constexpr std::size_t kExactDigits = 18;  // below 2^63 with room for the shift
  if (digits.size() <= kExactDigits) {
    long long exponent = 0;
    for (const char d : digits) exponent = exponent * 10 + (d - '0');
    writeInteger(out, (negative ? -exponent : exponent) + shift);
    return;
  }
  // The magnitude grows by `shift` when it has the exponent's sign and
  // shrinks by it otherwise.
  long long delta = negative ? -shift : shift;
  std::string magnitude(digits);
  for (std::size_t k = magnitude.size(); k-- > 0 && delta != 0;) {
    long long digit = (magnitude[k] - '0') + delta % 10;
    delta /= 10;
    if (digit < 0) {
      digit += 10;
      --delta;
    } else if (digit > 9) {
      digit -= 10;
      ++delta;
    }
    magnitude[k] = static_cast<char>('0' + digit);
  }
  if (delta > 0) magnitude.insert(0, std::to_string(delta));
  if (negative) out += '-';
  out += withoutLeadingZeros(magnitude);
}

// Appends the exact value of a validated number token in one form for all
// its spellings: the sign, the significant digits without leading or
// trailing zeros, and the power of ten of the last of them. Zero, signed or
// not, is "0".
void appendNumberIdentity(std::string_view token, std::string& out) {
  const bool negative = token[0] == '-';
  const std::size_t intStart = negative ? 1 : 0;
  const std::size_t intEnd = skipDigits(token, intStart);
  std::size_t pos = intEnd;
  std::string_view fraction;
  if (pos < token.size() && token[pos] == '.') {
    const std::size_t fracEnd = skipDigits(token, pos + 1);
    fraction = token.substr(pos + 1, fracEnd - pos - 1);
    pos = fracEnd;
  }
  std::string digits(token.substr(intStart, intEnd - intStart));
  digits += fraction;
  const std::size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) {
    out += '0';
    return;
  }
  const auto trailingZeros = static_cast<long long>(digits.size() - 1 - last);
  digits.resize(last + 1);
  bool exponentNegative = false;
  std::string_view exponentDigits;
  if (pos < token.size()) {
    ++pos;  // the e
    exponentNegative = token[pos] == '-';
    if (token[pos] == '-' || token[pos] == '+') ++pos;
    exponentDigits = withoutLeadingZeros(token.substr(pos));
  }
  out += negative ? '-' : '+';
  out += withoutLeadingZeros(digits);
  out += 'e';
  appendShiftedExponent(out, exponentNegative, exponentDigits, trailingZeros - static_cast<long long>(fraction.size()));
}

// ---- Re-indentation ------------------------------------------------------------

// Writes at the end of a string through a pointer that the caller keeps and
// passes along (every byte stored through a char pointer could alias a
// position held in memory, which would then be reloaded on every byte). The
// string's size runs ahead of the bytes written by at most one step, and
// only those bytes are touched: pages of a large reserved capacity stay
// untouched until they are needed.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out), end_(out.data() + out.size()) {}

  char* start() const { return end_; }
  // Where `n` more bytes go when the write position is `at`.
  char* room(char* at, std::size_t n) { return static_cast<std::size_t>(end_ - at) < n ? grow(at, n) : at; }
  char* write(char* at, std::string_view bytes) {
    at = room(at, bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
  }
  // Copies `n` bytes from `from`, which may be read up to `readable` bytes:
  // a short run is copied as one fixed-size block, past its end.
  char* copy(char* at, const char* from, std::size_t n, std::size_t readable) {
    if (n <= kBlock && readable >= kBlock) {
      at = room(at, kBlock);
      std::memcpy(at, from, kBlock);
    } else {
      at = room(at, n);
      std::memcpy(at, from, n);
    }
    return at + n;
  }
  char* put(char* at, char c) {
    at = room(at, 1);
    *at = c;
    return at + 1;
  }
  char* fill(char* at, std::size_t n, char c) {
    at = room(at, n);
    std::memset(at, c, n);
    return at + n;
  }
  char* unicodeEscape(char* at, char32_t code) {
    at = room(at, 6);
    at[0] = '\\';
    at[1] = 'u';
    at[2] = hexDigit(code >> 12);
    at[3] = hexDigit(code >> 8);
    at[4] = hexDigit(code >> 4);
    at[5] = hexDigit(code);
    return at + 6;
  }
  void finish(char* at) { out_.resize(static_cast<std::size_t>(at - out_.data())); }

 private:
  // Each step zero-fills what it adds, so steps grow with the text written:
  // a short reply touches a few hundred bytes, a long one 64 KiB at a time.
  char* grow(char* at, std::size_t n) {
    const auto pos = static_cast<std::size_t>(at - out_.data());
    const std::size_t step = std::clamp(pos, kMinStep, kMaxStep);
    out_.resize(pos + std::max(n, step));
    end_ = out_.data() + out_.size();
    return out_.data() + pos;
  }

  static constexpr std::size_t kMinStep = 256;
  static constexpr std::size_t kMaxStep = 64 * 1024;
  static constexpr std::size_t kBlock = 16;
  std::string& out_;
  char* end_;  // of the bytes the string holds so far
};

// Bytes that stand for themselves inside an escaped string: printable ASCII
// but the quote, the backslash and the markup bytes.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Eight bytes at a time: whether any of them is not a plain byte. A bit
// test may flag a byte after a real match falsely, never one before it.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
constexpr std::uint64_t bytesBelow(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) { return bytesBelow(w ^ (kOnes * c), 1); }
std::uint64_t specialBytes(std::uint64_t w) {
  return (w & kHighs) | bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesEqual(w, '<') |
         bytesEqual(w, '>') | bytesEqual(w, '&');
}

// The first byte at or after `p` that is not plain, or `end`. The lowest
// flagged byte of a word is always a real one.
const char* skipPlainBytes(const char* p, const char* end) {
  for (std::uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (const std::uint64_t special = specialBytes(w); special != 0) {
      static_assert(std::endian::native == std::endian::little);
      return p + std::countr_zero(special) / 8;
    }
  }
  while (p != end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Re-indents a body two spaces per level and writes the result escaped as
// the inside of a JSON string, as a sink of the one structural walk, which
// checks the body as it goes; string tokens are scanned, measured and
// escaped here in the same pass. The cap counts the bytes of the re-indented
// text before escaping; it is checked at every line break, the only output
// that does not follow from the body's own bytes. The write position is
// taken from the member into a local at the start of each event and put
// back at its end, so that the bytes stored in between need not reload it.
class EscapedReindent {
 public:
  EscapedReindent(std::string_view body, ByteWriter& out) : text_(body), out_(out), at_(out.start()) {}

  // The write position after the whole text, or null.
  char* run() {
    Cursor cur{text_};
    if (!walkValue(cur, *this, 0)) return nullptr;
    const std::size_t valueEnd = cur.pos;
    cur.skipSpace();
    if (!cur.atEnd()) return nullptr;
    at_ = trailingSpace(at_, text_.substr(valueEnd));
    return size_ <= kMaxReindentBytes ? at_ : nullptr;
  }

  // ---- Events of the walk ----

  // An empty container is written whole; a non-empty one stays open with
  // its first line begun.
  bool open(char opener, bool empty) {
    char* at = out_.put(at_, opener);
    if (empty) {
      size_ += 2;
      at_ = out_.put(at, opener == '{' ? '}' : ']');
      return true;
    }
    ++size_;
    ++depth_;
    return (at_ = lineBreak(at)) != nullptr;
  }

  bool close(char closer) {
    --depth_;
    char* at = lineBreak(at_);
    if (at == nullptr) return false;
    ++size_;
    at_ = out_.put(at, closer);
    return true;
  }

  bool comma() {
    ++size_;
    return (at_ = lineBreak(out_.put(at_, ','))) != nullptr;
  }

  bool key(std::string_view) {
    size_ += 2;
    at_ = out_.write(at_, ": ");
    return true;
  }

  bool scalar(ScalarKind kind, std::string_view token) {
    if (kind == ScalarKind::String) return true;  // written as it was scanned
    size_ += token.size();
    // Numbers and literals hold no byte that is escaped.
    const auto readable = static_cast<std::size_t>(text_.data() + text_.size() - token.data());
    at_ = out_.copy(at_, token.data(), token.size(), readable);
    return true;
  }

  // The string token at `start`, quotes included, checked and written
  // escaped: runs of plain bytes are copied whole, valid UTF-8 but the line
  // separators included. Returns the position after it or kNoEnd.
  std::size_t scanString(std::string_view s, std::size_t start) {
    const char* const end = s.data() + s.size();
    char* at = out_.write(at_, "\\\"");
    const char* p = s.data() + start + 1;
    const char* run = p;
    for (;;) {
      p = skipPlainBytes(p, end);
      if (p == end) return kNoEnd;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        const UTF8Char ch = decodeUTF8(s, static_cast<std::size_t>(p - s.data()));
        if (ch.length != 0 && !isLineSeparator(ch.code)) {
          p += ch.length;
          continue;
        }
        at = out_.copy(at, run, static_cast<std::size_t>(p - run), static_cast<std::size_t>(end - run));
        at = out_.unicodeEscape(at, ch.length == 0 ? kReplacementChar : ch.code);
        run = p += ch.length == 0 ? 1 : ch.length;
        continue;
      }
      at = out_.copy(at, run, static_cast<std::size_t>(p - run), static_cast<std::size_t>(end - run));
      if (c == '"') {
        const auto after = static_cast<std::size_t>(p + 1 - s.data());
        size_ += after - start;
        at_ = out_.write(at, "\\\"");
        return after;
      }
      if (c == '\\') {
        at = escapeSequence(at, static_cast<std::size_t>(p - s.data()));
        if (at == nullptr) return kNoEnd;
        run = p += 2;  // the hex digits of \u are plain bytes
        continue;
      }
      if (c < 0x20) return kNoEnd;
      at = out_.unicodeEscape(at, c);  // <, > and &
      run = ++p;
    }
  }

 private:
  // Checks the escape sequence at `from` (a backslash) and writes its first
  // two bytes escaped.
  char* escapeSequence(char* at, std::size_t from) {
    const std::string_view s = text_;
    if (from + 1 >= s.size()) return nullptr;
    const char letter = s[from + 1];
    if (letter == 'u' ? !isHex4(s, from + 2) : simpleEscape(letter) == '\0') return nullptr;
    at = out_.write(at, "\\\\");
    if (letter == '"' || letter == '\\') at = out_.put(at, '\\');
    return out_.put(at, letter);
  }

  char* lineBreak(char* at) {
    const std::size_t indent = 2 * depth_;
    size_ += 1 + indent;
    if (size_ > kMaxReindentBytes) return nullptr;
    // A shallow break is stored as one fixed-size block.
    static constexpr std::string_view kShallowBreak = "\\n                              ";
    static_assert(kShallowBreak.size() == 32);
    if (indent + 2 > kShallowBreak.size()) return out_.fill(out_.write(at, "\\n"), indent, ' ');
    at = out_.room(at, kShallowBreak.size());
    std::memcpy(at, kShallowBreak.data(), kShallowBreak.size());
    return at + 2 + indent;
  }

  // The white space after the value stays, escaped.
  char* trailingSpace(char* at, std::string_view space) {
    size_ += space.size();
    for (const char c : space) {
      if (c == ' ') {
        at = out_.put(at, ' ');
      } else {
        at = out_.put(out_.put(at, '\\'), kStringEscapes[static_cast<unsigned char>(c)]);
      }
    }
    return at;
  }

  std::string_view text_;
  ByteWriter& out_;
  char* at_;               // the write position between events
  std::size_t depth_ = 0;  // containers open
  std::size_t size_ = 0;   // of the re-indented text before escaping
};

// ---- Copying and destroying without recursion ---------------------------------------

bool hasChildren(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Array: return !v.asArray().empty();
    case JSONValue::Kind::Object: return !v.asObject().empty();
    case JSONValue::Kind::Record: return !v.asRecord().empty();
    default: return false;
  }
}

void keepIfNested(JSONValue& child, std::vector<JSONValue>& pending) {
  if (hasChildren(child)) pending.push_back(std::move(child));
}

// Moves the children that have children of their own to `pending` and drops
// the rest, leaving `v` an empty container.
void moveChildrenOut(JSONValue& v, std::vector<JSONValue>& pending) {
  switch (v.kind()) {
    case JSONValue::Kind::Array:
      for (JSONValue& child : v.asArray()) keepIfNested(child, pending);
      v.asArray().clear();
      break;
    case JSONValue::Kind::Object:
      for (auto& member : v.asObject()) keepIfNested(member.second, pending);
      v.asObject().clear();
      break;
    case JSONValue::Kind::Record:
      for (auto& member : v.asRecord()) keepIfNested(member.second, pending);
      v.asRecord().clear();
      break;
    default: break;
  }
}

// A copy of `src` whose children are nulls to be filled; each (source
// child, copy child) pair goes to `todo`. The copy's children do not move
// afterwards, so their addresses stay valid.
using CloneTask = std::pair<const JSONValue*, JSONValue*>;

void copyShallow(const JSONValue& src, JSONValue& dst, std::vector<CloneTask>& todo) {
  switch (src.kind()) {
    case JSONValue::Kind::Null: dst = JSONValue::null(); break;
    case JSONValue::Kind::Bool: dst = JSONValue::boolean(src.asBool()); break;
    case JSONValue::Kind::Number: dst = JSONValue::number(src.asNumber()); break;
    case JSONValue::Kind::Integer: dst = JSONValue::integer(src.asInteger()); break;
    case JSONValue::Kind::String: dst = JSONValue::text(src.asString()); break;
    case JSONValue::Kind::Raw: dst = JSONValue::raw(src.asRaw()); break;
    case JSONValue::Kind::Array: {
      dst = JSONValue::array(JSONArray(src.asArray().size()));
      JSONArray& copy = dst.asArray();
      for (std::size_t i = 0; i < copy.size(); ++i) todo.emplace_back(&src.asArray()[i], &copy[i]);
      break;
    }
    case JSONValue::Kind::Object: {
      dst = JSONValue::object();
      JSONObject& copy = dst.asObject();
      for (const auto& [key, child] : src.asObject()) {
        JSONValue& slot = copy.emplace_hint(copy.end(), key, JSONValue())->second;
        todo.emplace_back(&child, &slot);
      }
      break;
    }
    case JSONValue::Kind::Record: {
      const JSONRecord& members = src.asRecord();
      dst = JSONValue::record(JSONRecord(members.size()));
      JSONRecord& copy = dst.asRecord();
      for (std::size_t i = 0; i < copy.size(); ++i) {
        copy[i].first = members[i].first;
        todo.emplace_back(&members[i].second, &copy[i].second);
      }
      break;
    }
  }
}

}  // namespace

// ---- JSONValue -------------------------------------------------------------------

JSONValue::~JSONValue() {
  if (!hasChildren(*this)) return;
  std::vector<JSONValue> pending;
  moveChildrenOut(*this, pending);
  while (!pending.empty()) {
    JSONValue next = std::move(pending.back());
    pending.pop_back();
    moveChildrenOut(next, pending);
  }
}

JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: keep the old contents alive until
    // it has been moved from.
    JSONValue old(std::move(*this));
    storage_ = std::move(other.storage_);
  }
  return *this;
}

JSONValue JSONValue::clone() const {
  JSONValue copy;
  std::vector<CloneTask> todo{{this, &copy}};
  while (!todo.empty()) {
    const CloneTask task = todo.back();
    todo.pop_back();
    copyShallow(*task.first, *task.second, todo);
  }
  return copy;
}

// ---- Reading -----------------------------------------------------------------------

bool forEachMember(std::string_view text, const MemberVisitor& visit) {
  Cursor cur{text};
  cur.skipSpace();
  if (consumeNull(cur)) {
    cur.skipSpace();
    return cur.atEnd();
  }
  if (!cur.consume('{')) return false;
  cur.skipSpace();
  if (!cur.consume('}')) {
    std::string key;
    do {
      if (!readMemberKey(cur, key)) return false;
      cur.skipSpace();
      const std::size_t start = cur.pos;
      SkipSink skip;
      if (!walkValue(cur, skip, kMemberDepth)) return false;
      if (!visit(key, cur.text.substr(start, cur.pos - start))) return false;
      cur.skipSpace();
    } while (cur.consume(','));
    if (!cur.consume('}')) return false;
  }
  cur.skipSpace();
  return cur.atEnd();
}

const JSONValue* member(const JSONValue& value, std::string_view key) {
  if (!value.isObject()) return nullptr;
  const JSONObject& members = value.asObject();
  const auto found = members.find(std::string(key));
  return found == members.end() ? nullptr : &found->second;
}

std::optional<JSONValue> parseJSON(std::string_view text) { return parseJSON(text, JSONReading::LastKeyWins); }

std::optional<JSONValue> parseJSON(std::string_view text, JSONReading reading) {
  Cursor cur{text};
  ValueBuilder builder(reading == JSONReading::Exact);
  if (!walkValue(cur, builder, 0)) return std::nullopt;
  cur.skipSpace();
  if (!cur.atEnd()) return std::nullopt;
  return std::move(builder.root());
}

std::optional<std::string> jsonIdKey(std::string_view rawValue) {
  Cursor cur{rawValue};
  cur.skipSpace();
  const std::size_t start = cur.pos;
  const int c = cur.peek();
  std::size_t end = kNoEnd;
  if (c == '"') {
    end = scanString(rawValue, start);
  } else if (c == '-' || isAsciiDigit(c)) {
    end = scanNumber(rawValue, start);
  } else if (c == '{' || c == '[') {
    SkipSink skip;
    if (walkValue(cur, skip, 0)) end = cur.pos;
  } else if (c >= 0) {
    end = scanLiteral(rawValue, start);
  }
  if (end == kNoEnd) return std::nullopt;
  cur.pos = end;
  cur.skipSpace();
  if (!cur.atEnd()) return std::nullopt;
  const std::string_view token = rawValue.substr(start, end - start);
  std::string key;
  if (c == '"') {
    key += kStringKey;
    appendIdentityText(token, key);
  } else if (c == '-' || isAsciiDigit(c)) {
    key += kNumberKey;
    appendNumberIdentity(token, key);
  } else if (c == '{' || c == '[') {
    key += kContainerKey;
    writeRaw(key, token);
  } else {
    key += kLiteralKey;
    key += token;
  }
  return key;
}

// ---- Writing -----------------------------------------------------------------------

void appendEscapedText(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char escape = kStringEscapes[c];
      if (escape != '\0') {
        out.append(text, run, i - run);
        if (escape == 'u') {
          appendUnicodeEscape(out, c);
        } else {
          out += '\\';
          out += escape;
        }
        run = i + 1;
      }
      ++i;
      continue;
    }
    const UTF8Char ch = decodeUTF8(text, i);
    if (ch.length == 0 || isLineSeparator(ch.code)) {
      out.append(text, run, i - run);
      appendUnicodeEscape(out, ch.length == 0 ? kReplacementChar : ch.code);
      i += ch.length == 0 ? 1 : ch.length;
      run = i;
      continue;
    }
    i += ch.length;
  }
  out.append(text, run, i - run);
}

void writeJSONString(std::string& out, std::string_view text) {
  out += '"';
  appendEscapedText(out, text);
  out += '"';
}

void writeJSON(std::string& out, const JSONValue& value) {
  if (!isContainer(value)) {
    writeScalar(out, value);
    return;
  }
  std::vector<WriteFrame> stack;
  openContainer(out, value, stack);
  while (!stack.empty()) {
    const JSONValue* child = nextChild(out, stack.back());
    if (child == nullptr) {
      stack.pop_back();
    } else if (isContainer(*child)) {
      openContainer(out, *child, stack);
    } else {
      writeScalar(out, *child);
    }
  }
}

std::string toJSON(const JSONValue& value) {
  std::string out;
  writeJSON(out, value);
  return out;
}

// ---- Reply bodies --------------------------------------------------------------------

bool isValidJSON(std::string_view body) {
  Cursor cur{body};
  SkipSink skip;
  if (!walkValue(cur, skip, 0)) return false;
  cur.skipSpace();
  return cur.atEnd();
}

JSONShape jsonShape(std::string_view text, std::size_t maxValues) {
  Cursor cur{text};
  CountSink count{maxValues};
  if (!walkValue(cur, count, 0)) return count.count > maxValues ? JSONShape::TooManyValues : JSONShape::Invalid;
  cur.skipSpace();
  return cur.atEnd() ? JSONShape::Valid : JSONShape::Invalid;
}

bool appendReindentedEscaped(std::string& out, std::string_view body) {
  const std::size_t start = out.size();
  ByteWriter writer(out);
  if (char* end = EscapedReindent(body, writer).run()) {
    writer.finish(end);
    return true;
  }
  out.resize(start);
  return false;
}

}  // namespace kelvane
