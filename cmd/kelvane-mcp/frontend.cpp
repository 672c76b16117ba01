#include "frontend.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "api_client.h"
#include "catalogue.h"
#include "text.h"
#include "version.h"

namespace kelvane {
namespace {

constexpr std::string_view kTokenMissing =
    "kelvane-mcp: KELVANE_API_TOKEN is required (kelvane api-token on the control node)\n";

std::string lineTooLongMessage() {
  return "kelvane-mcp: input line exceeds " + std::to_string(kLineBufferBytes - 1) + " bytes\n";
}

// One write call per piece of output, repeated until every byte is out, so a
// reply line is never split by buffering and never interleaves with another.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; the loop goes on with the next input
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Splits standard input into lines inside one fixed buffer that never grows.
class LineReader {
 public:
  enum class Status { Line, End, TooLong };

  explicit LineReader(int fd) : fd_(fd), buffer_(new char[kLineBufferBytes]) {}

  // The next line without its line feed (and without a final carriage
  // return). `line` points into the buffer and stays valid until the next call.
  Status next(std::string_view& line) {
    for (;;) {
      if (char* lf = findLineFeed()) {
        line = takeLine(lf);
        return Status::Line;
      }
      if (atEnd_) {
        if (begin_ == end_) return Status::End;
        line = takeLine(buffer_.get() + end_);
        return Status::Line;
      }
      compact();
      if (end_ == kLineBufferBytes) return Status::TooLong;
      fill();
    }
  }

 private:
  char* findLineFeed() {
    void* lf = std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_);
    if (!lf) scanned_ = end_;
    return static_cast<char*>(lf);
  }

  std::string_view takeLine(char* stop) {
    std::size_t stopAt = static_cast<std::size_t>(stop - buffer_.get());
    std::string_view line(buffer_.get() + begin_, stopAt - begin_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    begin_ = scanned_ = stopAt < end_ ? stopAt + 1 : end_;
    return line;
  }

  // Moves the unfinished line to the front so the buffer's whole size is
  // available to it.
  void compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }

  // A read failure counts as the end of input.
  void fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.get() + end_, kLineBufferBytes - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        atEnd_ = true;
      } else {
        end_ += static_cast<std::size_t>(got);
      }
      return;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
  std::size_t end_ = 0;      // one past the last byte read
  bool atEnd_ = false;
};

JSONValue initializeResult() {
  JSONObject capabilities;
  capabilities["tools"] = JSONValue::object();
  JSONObject serverInfo;
  serverInfo["name"] = JSONValue::text(std::string(kProgramName));
  serverInfo["version"] = JSONValue::text(std::string(kVersion));
  JSONObject result;
  result["capabilities"] = JSONValue::object(std::move(capabilities));
  result["protocolVersion"] = JSONValue::text("2025-06-18");
  result["serverInfo"] = JSONValue::object(std::move(serverInfo));
  return JSONValue::object(std::move(result));
}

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

// {"content":[{"text":…,"type":"text"}],"isError":…}: keys in sorted order.
void writeToolResult(std::string& line, const RawJSON& id, const ToolResult& result) {
  writeResultHead(line, id);
  line += R"({"content":[{"text":")";
  writeToolText(line, result);
  line += R"(","type":"text"}],"isError":)";
  line += result.isError ? "true" : "false";
  line += "}}";
}

void writeError(std::string& line, const RawJSON& id, const RPCError& error) {
  JSONObject object;
  object["code"] = JSONValue::integer(error.code);
  object["message"] = JSONValue::text(error.message);
  JSONObject msg;
  msg["error"] = JSONValue::object(std::move(object));
  msg["id"] = JSONValue::raw(id);
  msg["jsonrpc"] = JSONValue::text("2.0");
  writeJSON(line, JSONValue::object(std::move(msg)));
}

struct AnswerWriter {
  std::string& line;
  const RawJSON& id;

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
  bool operator()(const ToolResult& result) const {
    writeToolResult(line, id, result);
    return true;
  }
  bool operator()(const RPCError& error) const {
    writeError(line, id, error);
    return true;
  }
};

Answer answerInitialize(Session&, const rpcRequest&) { return initializeResult(); }

Answer answerPing(Session&, const rpcRequest&) { return JSONValue::object(); }

Answer ignoreNotification(Session&, const rpcRequest&) { return std::monostate(); }

struct MethodRow {
  std::string_view method;
  Answer (*answer)(Session& session, const rpcRequest& req);
};

Answer answerToolsList(Session& session, const rpcRequest&) { return session.toolsList(); }

Answer answerToolsCall(Session& session, const rpcRequest& req) {
  std::optional<toolCallParams> params;
  if (!req.Params.empty()) params = decodeToolCallParams(req.Params.bytes);
  if (!params) return replyErr(kInvalidParams, "invalid tools/call params");
  return session.callTool(*params);
}

constexpr std::array<MethodRow, 6> kMethods{{
    {"initialize", answerInitialize},
    {"ping", answerPing},
    {"tools/list", answerToolsList},
    {"tools/call", answerToolsCall},
    {"notifications/initialized", ignoreNotification},
    {"notifications/cancelled", ignoreNotification},
}};

}  // namespace

Session::Session(APICaller api, const std::vector<std::string>& tools, ToolAccess access)
    : api_(std::move(api)), access_(std::move(access)), toolsList_(toolsListResult(tools)) {}

std::string_view Session::serveLine(std::string_view line) {
  out_.clear();  // keeps its capacity for the next large reply
  line = trimSpace(line);
  if (line.empty()) return {};
  const std::optional<rpcRequest> req = decodeRPCRequest(line);
  if (!req) return {};  // undecodable lines get no reply at all
  writeMsg(out_, req->ID, handle(*req));
  return out_;
}

Answer Session::toolsList() const { return PreparedResult{toolsList_}; }

Answer Session::callTool(const toolCallParams& params) {
  if (std::optional<std::string> refusal = access_.refusal(params.Name)) {
    return replyErr(kInvalidParams, std::move(*refusal));  // nothing is sent for a hidden tool
  }
  std::variant<ToolResult, RPCError> outcome = kelvane::callTool(api_, reply_, params.Name, params.Arguments);
  if (auto* error = std::get_if<RPCError>(&outcome)) return std::move(*error);
  return std::move(std::get<ToolResult>(outcome));
}

Answer Session::handle(const rpcRequest& req) {
  for (const MethodRow& row : kMethods) {
    if (row.method == req.Method) return row.answer(*this, req);
  }
  if (req.ID.empty()) return std::monostate();
  return replyErr(kMethodNotFound, "method not found: " + req.Method);
}

void writeMsg(std::string& line, const RawJSON& id, const Answer& answer) {
  if (std::visit(AnswerWriter{line, id}, answer)) line += '\n';
}

Answer replyErr(std::int64_t code, std::string message) { return RPCError{code, std::move(message)}; }

int runServer(const Config& config, const ToolAccessSettings& access, int inFd, int outFd) {
  if (config.apiToken.empty()) {
    writeAll(STDERR_FILENO, kTokenMissing);
    return 1;
  }
  if (!access.ok()) {
    writeAll(STDERR_FILENO, *access.error);
    return 1;
  }
  auto listed = [&access](std::string_view name) { return access.access.publishes(name); };
  Session session([&config](const APIRequest& request, APIReply& reply) { return callAPI(config, request, reply); },
                  serializedTools(listed), access.access);
  LineReader reader(inFd);
  bool clientPrepared = false;
  for (;;) {
    std::string_view line;
    switch (reader.next(line)) {
      case LineReader::Status::End:
        return 0;
      case LineReader::Status::TooLong:
        // A refused message must not look like a clean end of the session.
        writeAll(STDERR_FILENO, lineTooLongMessage());
        return 1;
      case LineReader::Status::Line:
        writeAll(outFd, session.serveLine(line));
        // The HTTP library is set up once the first reply is out: the start
        // does not wait for it, and the client's first tools/call usually
        // finds it ready.
        if (!clientPrepared) {
          prepareAPIClient();
          clientPrepared = true;
        }
        break;
    }
  }
}

}  // namespace kelvane
