#include "protocol/reply.h"

#include <utility>

#include "base/ascii.h"
#include "base/diagnostic.h"
#include "base/text.h"
#include "protocol/modern.h"

namespace kelvane {
namespace {

void writeId(std::string& line, const RawJSON& id) { writeJSON(line, JSONValue::raw(id)); }

// The members of a success reply are "id", "jsonrpc" and "result", in that
// (sorted) order; the result's bytes follow this head.
void writeResultHead(std::string& line, const RawJSON& id) {
  line += R"({"id":)";
  writeId(line, id);
  line += R"(,"jsonrpc":"2.0","result":)";
}

// What follows the text in a tool result line, with room to spare.
constexpr std::size_t kToolResultTailBytes = 64;
// How much longer than its body a tool result line may grow before the line
// is copied to a larger buffer.
constexpr std::size_t kReplyLineGrowth = 3;

// The text of a tool result, escaped in place: a large reply body goes from
// the reply buffer straight into the line.
void writeToolText(std::string& line, const ToolResult& result) {
  if (!result.fromReplyBody) {
    appendEscapedText(line, result.message);
    return;
  }
  // Room for a JSON body that grows by its indentation and escapes, taken
  // once, so that the line is not copied while it grows: pages never written
  // to cost no memory, and later replies of that size allocate nothing.
  line.reserve(line.size() + kReplyLineGrowth * result.body.size() + kToolResultTailBytes);
  if (!appendReindentedEscaped(line, result.body)) appendEscapedText(line, trimSpace(result.body));
}

// {"content":[{"text":…,"type":"text"}],"isError":…}: keys in sorted order;
// a modern result adds "_meta" before them and "resultType" after.
void writeToolResult(std::string& line, const RawJSON& id, const ToolResult& result, Era era) {
  writeResultHead(line, id);
  line += '{';
  if (era == Era::Modern) line += modernResultMeta();
  line += R"("content":[{"text":")";
  writeToolText(line, result);
  line += R"(","type":"text"}],"isError":)";
  line += result.isError ? "true" : "false";
  if (era == Era::Modern) line += R"(,"resultType":"complete")";
  line += "}}";
}

void writeError(std::string& line, const RawJSON& id, const RPCError& error) {
  JSONObject object;
  object["code"] = JSONValue::integer(error.code);
  object["message"] = JSONValue::text(error.message);
  if (error.data) object["data"] = error.data->clone();
  JSONObject msg;
  msg["error"] = JSONValue::object(std::move(object));
  msg["id"] = JSONValue::raw(id);
  msg["jsonrpc"] = JSONValue::text("2.0");
  writeJSON(line, JSONValue::object(std::move(msg)));
}

struct ReplyWriter {
  std::string& line;
  const RawJSON& id;
  Era era;

  bool operator()(std::monostate) const { return false; }
  bool operator()(const JSONValue& result) const {
    writeResultHead(line, id);
    writeJSON(line, result);
    line += '}';
    return true;
  }
  bool operator()(const PreparedResult& result) const {
    writeResultHead(line, id);
    line += result.bytes;
    line += '}';
    return true;
  }
  bool operator()(const SerializedResult& result) const { return (*this)(PreparedResult{result.bytes}); }
  bool operator()(const ToolResult& result) const {
    writeToolResult(line, id, result, era);
    return true;
  }
  bool operator()(const RPCError& error) const {
    writeError(line, id, error);
    return true;
  }
};

// The text a reply body is shown as, unescaped: the re-indented text is
// only ever written escaped, so it is read back from that form.
std::string shownText(const ToolResult& result, const ReplyFormat& format) {
  if (!result.fromReplyBody) return result.message;
  if (format.compact && isValidJSON(result.body)) {
    std::string compact;
    writeJSON(compact, JSONValue::raw(RawJSON{std::string(result.body)}));
    return compact;
  }
  std::string escaped = "\"";
  writeToolText(escaped, result);
  escaped += '"';
  std::optional<JSONValue> text = parseJSON(escaped);
  return text && text->isString() ? text->asString() : std::string();
}

std::optional<std::size_t> readCut(std::string_view value) {
  const std::optional<std::uint64_t> digits = decimalValue(value, 7);
  if (!digits) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(*digits);
  if (bytes < kMinReplyCut || bytes > kMaxReplyCut) return std::nullopt;
  return bytes;
}

}  // namespace

Result<ReplyFormat> readReplyFormat(const EnvLookup& env) {
  ReplyFormat format;
  const std::string shape = env(kReplyFormatVariable);
  if (shape == "compact") {
    format.compact = true;
  } else if (!shape.empty() && shape != "indented") {
    return Status::invalidSetting(std::string(kReplyFormatVariable) + "=" + quoted(shape) +
                                  " is not indented or compact");
  }
  const std::string cut = env(kMaxReplyBytesVariable);
  if (!cut.empty()) {
    const std::optional<std::size_t> bytes = readCut(cut);
    if (!bytes) {
      return Status::invalidSetting(std::string(kMaxReplyBytesVariable) + "=" + quoted(cut) +
                                    " is not a whole number from 1024 to 4194304");
    }
    format.maxBytes = *bytes;
  }
  return format;
}

ToolResult shapedToolResult(const ToolResult& result, const ReplyFormat& format) {
  if (!format.shapes()) return result;
  ToolResult shaped;
  shaped.isError = result.isError;
  shaped.message = shownText(result, format);
  if (format.maxBytes != 0 && shaped.message.size() > format.maxBytes) {
    const std::size_t whole = shaped.message.size();
    std::size_t cut = format.maxBytes;
    // Back to the first byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(shaped.message[cut]) & 0xC0) == 0x80) --cut;
    shaped.message.resize(cut);
    shaped.message +=
        "\n[kelvane-mcp: cut to " + std::to_string(format.maxBytes) + " of " + std::to_string(whole) + " bytes]";
  }
  return shaped;
}

Answer Answer::noSuchMethod(std::string_view method) {
  return {AnswerKind::NoSuchMethod,
          RPCError{kMethodNotFound, "method not found: " + std::string(method), std::nullopt}};
}

ToolResult messageToolResult(std::string_view text) {
  ToolResult result;
  result.isError = true;
  result.message = std::string(text);
  return result;
}

void writeReply(std::string& line, const RawJSON& id, const ReplyValue& answer, Era era) {
  if (std::visit(ReplyWriter{line, id, era}, answer)) line += '\n';
}

}  // namespace kelvane
