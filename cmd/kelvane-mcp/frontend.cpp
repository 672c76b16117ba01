#include "frontend.h"

#include <utility>

#include "catalogue.h"
#include "modern.h"
#include "text.h"
#include "version.h"

namespace kelvane {
namespace {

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

struct AnswerWriter {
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
  bool operator()(const ToolResult& result) const {
    writeToolResult(line, id, result, era);
    return true;
  }
  bool operator()(const RPCError& error) const {
    writeError(line, id, error);
    return true;
  }
};

// The compact form of an id, by which a cancellation finds its call.
std::string idKey(const RawJSON& id) {
  std::string key;
  if (!id.empty()) writeJSON(key, JSONValue::raw(id));
  return key;
}

// The answers that need no call, by method: one table per era.
using Responder = Answer (*)(const ServedTools& tools);

struct MethodRow {
  std::string_view method;
  Responder answer;  // null: a notification, which gets no reply
};

constexpr MethodRow kLegacyMethods[] = {
    {"initialize", [](const ServedTools&) -> Answer { return initializeResult(); }},
    {"ping", [](const ServedTools&) -> Answer { return JSONValue::object(); }},
    {"tools/list", [](const ServedTools& tools) -> Answer { return PreparedResult{tools.legacyList}; }},
    {"notifications/initialized", nullptr},
    {"notifications/cancelled", nullptr},
};

constexpr MethodRow kModernMethods[] = {
    {"server/discover", [](const ServedTools& tools) -> Answer { return PreparedResult{tools.discover}; }},
    {"tools/list", [](const ServedTools& tools) -> Answer { return PreparedResult{tools.modernList}; }},
};

template <std::size_t N>
const MethodRow* findMethod(const MethodRow (&rows)[N], std::string_view method) {
  for (const MethodRow& row : rows) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

Answer methodNotFound(const std::string& method) { return replyErr(kMethodNotFound, "method not found: " + method); }

// Reply buffers kept for later calls, so that large replies reuse their room.
constexpr std::size_t kSpareReplies = 4;

}  // namespace

void writeMsg(std::string& line, const RawJSON& id, const Answer& answer, Era era) {
  if (std::visit(AnswerWriter{line, id, era}, answer)) line += '\n';
}

Answer replyErr(std::int64_t code, std::string message) { return RPCError{code, std::move(message), std::nullopt}; }

ServedTools serveTools(const ToolAccess& access, std::string_view cacheScope) {
  auto listed = [&access](std::string_view name) { return access.publishes(name); };
  ServedTools served;
  served.access = access;
  served.legacyList = toolsListResult(serializedTools(listed));
  served.modernList = modernToolsListResult(serializedModernTools(listed), cacheScope);
  served.discover = discoverResult();
  return served;
}

Session::Session(const ServedTools& tools, CallScheduler& calls, LineSink out)
    : tools_(tools), calls_(calls), out_(std::move(out)) {}

Session::~Session() {
  for (auto& [seq, call] : pending_) calls_.cancel(call.ticket);
}

void Session::serveLine(std::string_view line) {
  line = trimSpace(line);
  if (line.empty()) return;
  std::optional<rpcRequest> req = decodeRPCRequest(line);
  if (!req) return;  // undecodable lines get no reply at all
  if (std::optional<JSONValue> params = modernParams(req->Params)) return serveModern(*req, *params);
  if (req->Method == "notifications/cancelled") return cancel(*req);
  if (legacyCallRunning_ || !legacyQueue_.empty()) {
    legacyQueue_.push_back(std::move(*req));
    return;
  }
  serveLegacy(*req);
}

bool Session::readyForInput() const { return calls_.waiting() + legacyQueue_.size() < kMaxWaitingMessages; }

bool Session::idle() const { return pending_.empty() && legacyQueue_.empty(); }

void Session::serveLegacy(const rpcRequest& req) {
  if (req.Method == "tools/call") {
    legacyCallRunning_ = startCall(req, Era::Legacy);
    return;
  }
  if (const MethodRow* row = findMethod(kLegacyMethods, req.Method)) {
    if (row->answer != nullptr) write(req.ID, row->answer(tools_), Era::Legacy);
    return;
  }
  if (!req.ID.empty()) write(req.ID, methodNotFound(req.Method), Era::Legacy);
}

void Session::serveModern(const rpcRequest& req, const JSONValue& params) {
  if (req.Method == "notifications/cancelled") return cancel(req);
  if (req.ID.empty()) return;  // other notifications need nothing
  if (std::optional<RPCError> refused = checkModernClaim(params)) {
    return write(req.ID, std::move(*refused), Era::Modern);
  }
  if (req.Method == "tools/call") {
    startCall(req, Era::Modern);
    return;
  }
  if (const MethodRow* row = findMethod(kModernMethods, req.Method)) {
    return write(req.ID, row->answer(tools_), Era::Modern);
  }
  write(req.ID, methodNotFound(req.Method), Era::Modern);
}

// A cancellation names the id of a modern call in flight or waiting; such a
// call ends at once and is never answered. Legacy calls run to their end,
// so an id that a legacy call holds cancels nothing.
void Session::cancel(const rpcRequest& req) {
  std::optional<JSONValue> params = parseJSON(req.Params.bytes);
  if (!params || !params->isObject()) return;
  const JSONObject& members = params->asObject();
  auto requestId = members.find("requestId");
  if (requestId == members.end()) return;
  std::string key;
  writeJSON(key, requestId->second);
  for (const auto& [seq, call] : pending_) {
    if (call.era == Era::Legacy && call.idKey == key) return;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.era == Era::Modern && it->second.idKey == key) {
      calls_.cancel(it->second.ticket);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (progress_) progress_();
}

bool Session::startCall(const rpcRequest& req, Era era) {
  std::optional<toolCallParams> params;
  if (!req.Params.empty()) params = decodeToolCallParams(req.Params.bytes);
  if (!params) {
    write(req.ID, replyErr(kInvalidParams, "invalid tools/call params"), era);
    return false;
  }
  if (std::optional<std::string> refusal = tools_.access.refusal(params->Name)) {
    write(req.ID, replyErr(kInvalidParams, std::move(*refusal)), era);  // nothing is sent for a hidden tool
    return false;
  }
  RoutedCall routed = routeToolCall(params->Name, params->Arguments);
  if (auto* request = std::get_if<APIRequest>(&routed)) {
    const std::uint64_t seq = nextSeq_++;
    PendingCall& call = pending_[seq];
    call.era = era;
    call.id = req.ID;
    call.idKey = idKey(req.ID);
    call.reply = takeReply();
    call.ticket = calls_.submit(std::move(*request), *call.reply,
                                [this, seq](Status outcome) { callEnded(seq, std::move(outcome)); });
    return true;
  }
  if (auto* result = std::get_if<ToolResult>(&routed)) {
    write(req.ID, std::move(*result), era);
  } else {
    write(req.ID, std::move(std::get<RPCError>(routed)), era);
  }
  return false;
}

void Session::callEnded(std::uint64_t seq, Status outcome) {
  auto found = pending_.find(seq);
  if (found == pending_.end()) return;
  PendingCall call = std::move(found->second);
  pending_.erase(found);
  write(call.id, toolResultOf(outcome, *call.reply), call.era);
  if (spareReplies_.size() < kSpareReplies) spareReplies_.push_back(std::move(call.reply));
  if (call.era == Era::Legacy) {
    legacyCallRunning_ = false;
    drainLegacy();
  }
  if (progress_) progress_();
}

// Serves the legacy messages that waited behind a call, up to the next call.
void Session::drainLegacy() {
  while (!legacyCallRunning_ && !legacyQueue_.empty()) {
    rpcRequest next = std::move(legacyQueue_.front());
    legacyQueue_.pop_front();
    serveLegacy(next);
  }
}

void Session::write(const RawJSON& id, const Answer& answer, Era era) {
  line_.clear();  // keeps its capacity for the next large reply
  writeMsg(line_, id, answer, era);
  if (!line_.empty()) out_(line_);
}

std::unique_ptr<APIReply> Session::takeReply() {
  if (spareReplies_.empty()) return std::make_unique<APIReply>();
  std::unique_ptr<APIReply> reply = std::move(spareReplies_.back());
  spareReplies_.pop_back();
  return reply;
}

}  // namespace kelvane
