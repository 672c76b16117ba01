#include "frontend.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api_client.h"
#include "catalogue.h"
#include "router.h"

namespace kelvane {
namespace {

constexpr std::string_view kDefaultApiURL = "http://127.0.0.1:8080";
constexpr std::string_view kTokenMissing =
    "kelvane-mcp: KELVANE_API_TOKEN is required (kelvane api-token on the control node)\n";
constexpr std::string_view kLineTooLong = "kelvane-mcp: input line exceeds 1048575 bytes\n";

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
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

JsonValue reply(const RawJson& id) {
  JsonObject msg;
  msg["id"] = JsonValue::raw(id);
  msg["jsonrpc"] = JsonValue::text("2.0");
  return JsonValue::object(std::move(msg));
}

JsonValue initializeResult() {
  JsonObject capabilities;
  capabilities["tools"] = JsonValue::object();
  JsonObject serverInfo;
  serverInfo["name"] = JsonValue::text("kelvane-mcp");
  serverInfo["version"] = JsonValue::text("1.0.0");
  JsonObject result;
  result["capabilities"] = JsonValue::object(std::move(capabilities));
  result["protocolVersion"] = JsonValue::text("2025-06-18");
  result["serverInfo"] = JsonValue::object(std::move(serverInfo));
  return JsonValue::object(std::move(result));
}

void answerInitialize(int fd, const rpcRequest& req) { writeResult(fd, req.ID, initializeResult()); }

void answerPing(int fd, const rpcRequest& req) { writeResult(fd, req.ID, JsonValue::object()); }

void answerToolsList(int fd, const rpcRequest& req) {
  JsonObject result;
  result["tools"] = catalogueJson();
  writeResult(fd, req.ID, JsonValue::object(std::move(result)));
}

void answerToolsCall(int fd, const rpcRequest& req) {
  toolCallParams params;
  if (req.Params.empty() || !decodeToolCallParams(req.Params.bytes, params)) {
    replyErr(fd, req.ID, kInvalidParams, "invalid tools/call params");
    return;
  }
  callTool(fd, req.ID, params.Name, params.Arguments);
}

void ignoreNotification(int, const rpcRequest&) {}

struct MethodRow {
  std::string_view method;
  void (*answer)(int fd, const rpcRequest& req);
};

constexpr std::array<MethodRow, 6> kMethods{{
    {"initialize", answerInitialize},
    {"ping", answerPing},
    {"tools/list", answerToolsList},
    {"tools/call", answerToolsCall},
    {"notifications/initialized", ignoreNotification},
    {"notifications/cancelled", ignoreNotification},
}};

void serveLine(int fd, std::string_view line) {
  line = trimSpace(line);
  if (line.empty()) return;
  rpcRequest req;
  if (!decodeRpcRequest(line, req)) return;  // undecodable lines get no reply at all
  handle(fd, req);
}

}  // namespace

void init() {
  apiURL = envOrEmpty("KELVANE_API_URL");
  if (apiURL.empty()) apiURL = kDefaultApiURL;
  apiToken = envOrEmpty("KELVANE_API_TOKEN");
  buildCatalogue();
}

int runServer(int inFd, int outFd) {
  if (apiToken.empty()) {
    writeAll(STDERR_FILENO, kTokenMissing);
    return 1;
  }
  LineReader reader(inFd);
  for (;;) {
    std::string_view line;
    switch (reader.next(line)) {
      case LineReader::Status::End:
        return 0;
      case LineReader::Status::TooLong:
        // A refused message must not look like a clean end of the session.
        writeAll(STDERR_FILENO, kLineTooLong);
        return 1;
      case LineReader::Status::Line:
        serveLine(outFd, line);
        break;
    }
  }
}

void writeMsg(int fd, const JsonValue& msg) {
  std::string line;
  writeJson(line, msg);
  line.push_back('\n');
  writeAll(fd, line);
}

void writeResult(int fd, const RawJson& id, JsonValue result) {
  JsonValue msg = reply(id);
  msg.asObject()["result"] = std::move(result);
  writeMsg(fd, msg);
}

void handle(int fd, const rpcRequest& req) {
  for (const MethodRow& row : kMethods) {
    if (row.method == req.Method) {
      row.answer(fd, req);
      return;
    }
  }
  if (!req.ID.empty()) replyErr(fd, req.ID, kMethodNotFound, "method not found: " + req.Method);
}

void replyErr(int fd, const RawJson& id, std::int64_t code, std::string_view message) {
  JsonObject error;
  error["code"] = JsonValue::integer(code);
  error["message"] = JsonValue::text(std::string(message));
  JsonValue msg = reply(id);
  msg.asObject()["error"] = JsonValue::object(std::move(error));
  writeMsg(fd, msg);
}

}  // namespace kelvane
