// libFuzzer entry point for the input line: decoding and dispatch through a
// session whose control API is a stand-in. The input is request lines, then
// optionally a NUL byte and a reply script: its first byte picks the tool
// access of the session, and each request the stand-in receives takes its
// outcome from the following bytes (a failure of any kind with its message,
// or a status and a body: the request echoed, script bytes raw or inside a
// JSON string, a few KiB of repeated bytes or of a JSON array, or nothing).
// Without a script every request is answered 200 with its echo.
//
// Besides crashes and sanitizer reports it traps on broken invariants:
//   - a line that does not decode gets no output and sends nothing;
//   - a decoded 2025-06-18 line gets a reply exactly when its method is
//     answered, or it carries an id and is not an ignored notification; a
//     2026-07-28 line (the version key in params._meta) exactly when it
//     carries an id and is not a cancellation;
//   - a reply is one line: one line feed, at its end; before it, a valid
//     JSON object with "jsonrpc":"2.0", the request's id as the client wrote
//     it, compacted (null when absent; a number beyond any double included),
//     and exactly one of "result" and "error";
//   - an error carries one of the codes the server sends, and a message;
//   - a reply to a line of valid UTF-8 is valid UTF-8, whatever the control
//     API returned;
//   - a line sends at most one request, and none for a hidden tool.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/status.h"
#include "base/text.h"
#include "client/api_client.h"
#include "fuzz_check.h"
#include "protocol/line_session.h"
#include "protocol/modern.h"
#include "protocol/rpc.h"
#include "protocol/tool_access.h"
#include "support/session_harness.h"

namespace {

using fuzzcheck::isUTF8;
using fuzzcheck::require;

using kelvane::APIReply;
using kelvane::APIRequest;
using kelvane::JSONValue;
using kelvane::Status;

constexpr std::array<long, 18> kStatuses = {200, 201, 204, 301, 399, 400, 401, 403, 404,
                                            409, 422, 429, 500, 502, 503, 100, 0,   999};

// Every kind of failure a call can report; the first two never come from the
// real client, but the session must still answer them.
constexpr std::array<Status (*)(std::string), 6> kFailures = {
    &Status::unknownTool,
    &Status::refusedArgument,
    &Status::urlError,
    [](std::string message) { return Status::clientError(std::move(message), Status::Fault::Timeout); },
    [](std::string message) { return Status::readError(std::move(message), Status::Fault::Connection); },
    &Status::encodingError,
};

// The control API stand-in: answers each request from the reply script,
// reading zeros once the script is used up.
class ScriptedAPI {
 public:
  void start(std::string_view script) {
    script_ = script;
    pos_ = 0;
  }
  std::uint8_t next() { return pos_ < script_.size() ? static_cast<std::uint8_t>(script_[pos_++]) : 0; }

  int calls = 0;

  Status operator()(const APIRequest& request, APIReply& reply) {
    ++calls;
    reply.status = 0;
    reply.body.clear();
    const std::uint8_t outcome = next() % (kFailures.size() + 2);
    if (outcome >= 2) {
      const Status failure = kFailures[outcome - 2](std::string(take(next() % 64)));
      if (failure.kind() == Status::Kind::ReadError) reply.status = status();
      return failure;
    }
    reply.status = status();
    writeBody(request, reply.body);
    return Status::OK();
  }

 private:
  std::string_view take(std::size_t n) {
    const std::string_view bytes = script_.substr(pos_, n);
    pos_ += bytes.size();
    return bytes;
  }

  long status() { return kStatuses[next() % kStatuses.size()]; }

  static std::string echo(const APIRequest& request) {
    kelvane::JSONObject object;
    object["method"] = JSONValue::text(request.method);
    object["path"] = JSONValue::text(request.path);
    object["body"] = request.body ? request.body->clone() : JSONValue::null();
    return kelvane::toJSON(JSONValue::object(std::move(object)));
  }

  // Up to eight KiB of `unit` repeated, each copy followed by `separator`;
  // nothing when both are empty (the script ran out).
  void repeat(std::string& body, std::string_view unit, std::string_view separator) {
    const std::size_t target = (next() % 8 + 1) * 1024;
    if (unit.empty() && separator.empty()) return;
    while (body.size() < target) {
      body += unit;
      body += separator;
    }
  }

  void writeBody(const APIRequest& request, std::string& body) {
    switch (next() % 6) {
      case 0: body = echo(request); break;
      case 1: body = take(next()); break;
      case 2: body = "\"" + std::string(take(next())) + "\""; break;
      case 3: repeat(body, take(next() % 64 + 1), ""); break;
      case 4:
        body = "[";
        repeat(body, "\"" + std::string(take(next() % 64)) + "\"", ",");
        body.back() = ']';
        break;
      default: break;  // an empty body
    }
  }

  std::string_view script_;
  std::size_t pos_ = 0;
};

ScriptedAPI api;

const std::set<std::string, std::less<>> kNamedTools = {"list_apps", "app_logs", "restart_app", "delete_app",
                                                        "dns_set"};

// One session per tool access: everything, read-only, a named few, and both.
struct AccessSession {
  kelvane::ToolAccess access;
  kelvane::testing::SessionHarness session;

  explicit AccessSession(kelvane::ToolAccess chosen)
      : access(chosen),
        session([](const APIRequest& request, APIReply& reply) { return api(request, reply); }, chosen) {}
};

std::deque<AccessSession>& sessions() {
  static std::deque<AccessSession>* all = [] {
    // Made once, in place: the sessions keep their loops for every input.
    auto* made = new std::deque<AccessSession>();
    made->emplace_back(kelvane::ToolAccess());
    made->emplace_back(kelvane::ToolAccess(true, std::nullopt));
    made->emplace_back(kelvane::ToolAccess(false, kNamedTools));
    made->emplace_back(kelvane::ToolAccess(true, kNamedTools));
    return made;
  }();
  return *all;
}

constexpr std::array<std::string_view, 4> kAnsweredMethods = {"initialize", "ping", "tools/list", "tools/call"};
constexpr std::array<std::string_view, 2> kIgnoredMethods = {"notifications/initialized", "notifications/cancelled"};

bool listed(std::string_view method, const auto& methods) {
  for (std::string_view m : methods) {
    if (m == method) return true;
  }
  return false;
}

bool expectsReply(const kelvane::rpcRequest& req) {
  if (kelvane::modernParams(req.Params)) return !req.ID.empty() && req.Method != "notifications/cancelled";
  return listed(req.Method, kAnsweredMethods) || (!req.ID.empty() && !listed(req.Method, kIgnoredMethods));
}

bool callsHiddenTool(const kelvane::rpcRequest& req, const kelvane::ToolAccess& access) {
  if (req.Method != "tools/call" || req.Params.empty()) return false;
  const std::optional<kelvane::toolCallParams> params = kelvane::decodeToolCallParams(req.Params.bytes);
  return params && access.check(params->Name).has_value();
}

// The error member's value: an object with one of the two codes the server
// sends and a text message.
void checkError(std::string_view error) {
  const std::optional<JSONValue> value = kelvane::parseJSON(error);
  require(value && value->isObject());
  const kelvane::JSONObject& object = value->asObject();
  const auto code = object.find("code");
  const auto message = object.find("message");
  require(code != object.end() && code->second.isNumber());
  const double number = code->second.asNumber();
  require(number == kelvane::kInvalidParams || number == kelvane::kMethodNotFound ||
          number == kelvane::kUnsupportedProtocolVersion);
  require(message != object.end() && message->second.isString());
}

// The reply's members are read as raw bytes, not as values: an id may be a
// number no double holds, and it must come back as the client wrote it.
void checkReplyLine(std::string_view out, const kelvane::RawJSON& id, bool utf8Request) {
  require(out.find('\n') == out.size() - 1);
  const std::string_view text = out.substr(0, out.size() - 1);
  require(kelvane::isValidJSON(text));
  require(text.front() == '{');
  std::map<std::string, std::string, std::less<>> members;
  std::size_t count = 0;
  require(kelvane::forEachMember(text, [&](const std::string& key, std::string_view value) {
    ++count;
    members[key] = value;
    return true;
  }));
  require(count == 3 && members.size() == 3);
  require(members["jsonrpc"] == "\"2.0\"");
  require(members["id"] == kelvane::toJSON(JSONValue::raw(id)));
  const bool isResult = members.contains("result");
  require(isResult != members.contains("error"));
  if (!isResult) checkError(members["error"]);
  if (utf8Request) require(isUTF8(out));
}

void checkLine(AccessSession& chosen, std::string_view line) {
  api.calls = 0;
  const std::string out = chosen.session.serve(line);
  const std::string_view trimmed = kelvane::trimSpace(line);
  const std::optional<kelvane::rpcRequest> req = trimmed.empty() ? std::nullopt : kelvane::decodeRPCRequest(trimmed);
  if (!req) {
    require(out.empty() && api.calls == 0);
    return;
  }
  require(out.empty() != expectsReply(*req));
  require(api.calls <= 1);
  if (callsHiddenTool(*req, chosen.access)) require(api.calls == 0);
  if (!out.empty()) checkReplyLine(out, req->ID, isUTF8(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  std::string_view lines = input.substr(0, nul);
  api.start(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  AccessSession& chosen = sessions()[api.next() % sessions().size()];
  // Lines as the server's reader cuts them: at each line feed, without a
  // final carriage return.
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    checkLine(chosen, line);
  }
  return 0;
}
