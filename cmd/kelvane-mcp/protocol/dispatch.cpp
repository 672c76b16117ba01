#include "protocol/dispatch.h"

#include <utility>

#include "protocol/modern.h"

namespace kelvane {
namespace {

// Reply buffers kept for later calls, so that large replies reuse their room.
constexpr std::size_t kSpareReplies = 4;

// The answers that need no call, by method: one table per era.
using Responder = Answer (*)(const ToolView& tools);

struct MethodRow {
  std::string_view method;
  Responder answer;  // null: a notification, which gets no reply
};

constexpr MethodRow kLegacyMethods[] = {
    {"initialize", [](const ToolView& tools) { return Answer::result(PreparedResult{tools.initialize}); }},
    {"ping", [](const ToolView&) { return Answer::result(JSONValue::object()); }},
    {"tools/list", [](const ToolView& tools) { return Answer::result(PreparedResult{tools.legacyList}); }},
    {"notifications/initialized", nullptr},
    {"notifications/cancelled", nullptr},
};

constexpr MethodRow kModernMethods[] = {
    {"server/discover", [](const ToolView& tools) { return Answer::result(PreparedResult{tools.discover}); }},
    {"tools/list", [](const ToolView& tools) { return Answer::result(PreparedResult{tools.modernList}); }},
};

template <std::size_t N>
const MethodRow* findMethod(const MethodRow (&rows)[N], std::string_view method) {
  for (const MethodRow& row : rows) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

}  // namespace

Dispatcher::~Dispatcher() {
  for (auto& [ticket, call] : running_) calls_.cancel(call.ticket);
}

namespace {

OperationOutcome outcomeOf(const Answer& answer) {
  if (const auto* error = std::get_if<RPCError>(&answer.value)) return OperationOutcome::rpcError(error->code);
  if (const auto* result = std::get_if<ToolResult>(&answer.value); result != nullptr && result->isError) {
    return OperationOutcome::toolError();
  }
  return OperationOutcome::succeeded();
}

void noteAnswer(AuditRecord& audit, const Answer& answer, AuditRecord::Clock::time_point now) {
  if (const auto* error = std::get_if<RPCError>(&answer.value)) {
    audit.refused(error->code);
  } else if (const auto* result = std::get_if<ToolResult>(&answer.value); result != nullptr && result->isError) {
    audit.outcome = AuditOutcome::ToolError;
  }
  audit.ended(now);
}

// What a control API request that ended adds to its call's record.
void noteEnd(AuditRecord& audit, const Status& outcome, const APIReply& reply, const Answer& answer,
             AuditRecord::Clock::time_point now) {
  audit.apiStatus = reply.status;
  if (!outcome.ok() || reply.cut) {
    audit.outcome = AuditOutcome::Failed;
    audit.fault = outcome.fault() != Status::Fault::None ? outcome.fault() : Status::Fault::Other;
    audit.cut = outcome.ok() && reply.cut;
    return audit.ended(now);
  }
  noteAnswer(audit, answer, now);
}

}  // namespace

Outcome Dispatcher::handle(const Message& message, const Caller& caller, AnswerDone done, AuditRecord* audit) {
  // One clock reading serves the metrics and the record, at either end.
  const bool timed = metrics_ != nullptr || audit != nullptr;
  const Clock::time_point arrived = audit != nullptr ? audit->arrived : timed ? Clock::now() : Clock::time_point();
  if (audit != nullptr) {
    audit->identify(caller);
    audit->received(message);
  }
  Outcome outcome = Answer::none();
  // A cancellation is the caller's session's to act on; it is never answered.
  if (message.method != "notifications/cancelled") {
    outcome = message.era == Era::Modern ? handleModern(message, caller, done, audit)
                                         : handleLegacy(message, caller, done, audit);
  }
  if (const auto* answer = std::get_if<Answer>(&outcome)) {
    const Clock::time_point now = timed ? Clock::now() : Clock::time_point();
    answered(message, *answer, arrived, now);
    if (audit != nullptr) noteAnswer(*audit, *answer, now);
  }
  return outcome;
}

void Dispatcher::answered(const Message& message, const Answer& answer, Clock::time_point arrived,
                          Clock::time_point now) {
  if (metrics_ == nullptr) return;
  const std::string_view tool = message.call ? std::string_view(message.call->Name) : std::string_view();
  metrics_->operationEnded(message.method, tool, outcomeOf(answer), message.era, now - arrived);
}

Outcome Dispatcher::handleLegacy(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit) {
  if (message.method == "tools/call") return callTool(message, caller, done, audit);
  if (const MethodRow* row = findMethod(kLegacyMethods, message.method)) {
    return row->answer != nullptr ? row->answer(*caller.tools) : Answer::none();
  }
  if (message.id.empty()) return Answer::none();
  return Answer::noSuchMethod(message.method);
}

Outcome Dispatcher::handleModern(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit) {
  if (message.id.empty()) return Answer::none();  // other notifications need nothing
  if (std::optional<RPCError> refused = checkModernClaim(*message.modernParams)) {
    return Answer::rejected(std::move(*refused));
  }
  if (message.method == "tools/call") return callTool(message, caller, done, audit);
  if (const MethodRow* row = findMethod(kModernMethods, message.method)) return row->answer(*caller.tools);
  return Answer::noSuchMethod(message.method);
}

// Nothing is sent for a call that is refused here.
Outcome Dispatcher::callTool(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit) {
  if (!message.call) return Answer::refused(kInvalidParams, "invalid tools/call params");
  const toolCallParams& call = *message.call;
  if (audit != nullptr) audit->target.assign(routeTarget(call.Name, call.Arguments));
  if (std::optional<RPCError> hidden = caller.tools->access.check(call.Name))
    return Answer::refused(std::move(*hidden));
  RoutedCall routed = routeToolCall(call.Name, call.Arguments);
  if (auto* result = std::get_if<ToolResult>(&routed)) return Answer::result(std::move(*result));
  if (auto* error = std::get_if<RPCError>(&routed)) return Answer::refused(std::move(*error));
  APIRequest& request = std::get<APIRequest>(routed);
  if (message.trace) {
    // The control API's request is a span of its own under the caller's.
    if (const std::string span = newSpanId(); !span.empty()) request.headers = traceHeaders(*message.trace, span);
  }
  GateDecision decision = gate_.check(message, caller, audit);
  if (auto* answer = std::get_if<Answer>(&decision)) return std::move(*answer);
  if (std::holds_alternative<AskLegacy>(decision)) return HeldForQuestion{std::move(request)};
  return Started{launch(std::move(request), std::move(done), message.era, call.Name, audit)};
}

CallTicket Dispatcher::start(APIRequest request, AnswerDone done, std::string_view tool, AuditRecord* audit) {
  return launch(std::move(request), std::move(done), Era::Legacy, tool, audit);
}

CallTicket Dispatcher::launch(APIRequest request, AnswerDone done, Era era, std::string_view tool, AuditRecord* audit) {
  const CallTicket ticket = next_++;
  Running& call = running_[ticket];
  call.reply = takeReply();
  call.done = std::move(done);
  call.audit = audit;
  if (audit != nullptr) audit->sent(request.method, request.path);
  if (metrics_ != nullptr) {
    call.sent = Clock::now();
    call.era = era;
    call.tool = std::string(tool);
    call.apiMethod = request.method;
  }
  call.ticket = calls_.submit(std::move(request), *call.reply,
                              [this, ticket](Status outcome) { ended(ticket, std::move(outcome)); });
  return ticket;
}

void Dispatcher::cancel(CallTicket ticket) {
  auto found = running_.find(ticket);
  if (found == running_.end()) return;
  calls_.cancel(found->second.ticket);
  if (AuditRecord* audit = found->second.audit) {
    audit->outcome = AuditOutcome::Cancelled;
    audit->ended();
  }
  running_.erase(found);
}

void Dispatcher::ended(CallTicket ticket, Status outcome) {
  auto found = running_.find(ticket);
  if (found == running_.end()) return;
  Running call = std::move(found->second);
  running_.erase(found);
  const Answer answer = Answer::result(shapedToolResult(toolResultOf(outcome, *call.reply), format_));
  const Clock::time_point now = metrics_ != nullptr || call.audit != nullptr ? Clock::now() : Clock::time_point();
  if (metrics_ != nullptr) {
    metrics_->apiRequestEnded(call.apiMethod, outcome.ok() ? call.reply->status : 0, now - call.sent);
    metrics_->operationEnded("tools/call", call.tool, outcomeOf(answer), call.era, now - call.sent);
  }
  if (call.audit != nullptr) noteEnd(*call.audit, outcome, *call.reply, answer, now);
  call.done(answer);
  if (spareReplies_.size() < kSpareReplies) spareReplies_.push_back(std::move(call.reply));
}

std::unique_ptr<APIReply> Dispatcher::takeReply() {
  if (spareReplies_.empty()) return std::make_unique<APIReply>();
  std::unique_ptr<APIReply> reply = std::move(spareReplies_.back());
  spareReplies_.pop_back();
  return reply;
}

}  // namespace kelvane
