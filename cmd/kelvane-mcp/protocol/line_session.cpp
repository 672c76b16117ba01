#include "protocol/line_session.h"

#include <utility>

#include "base/text.h"
#include "protocol/confirm_gate.h"

namespace kelvane {
namespace {

// The server's own requests to a 2025-06-18 client carry ids with this
// prefix, and a number no id the client used has taken.
constexpr std::string_view kQuestionIdPrefix = "kelvane-confirm-";
// Client ids with that prefix are remembered up to this many.
constexpr std::size_t kMaxNotedClientIds = 1024;

}  // namespace

LineSession::LineSession(Dispatcher& dispatcher, Caller caller, LineSink out, event_base* base, AuditLog* audit)
    : dispatcher_(dispatcher),
      caller_(std::move(caller)),
      out_(std::move(out)),
      base_(base),
      audit_(audit != nullptr && audit->active() ? audit : nullptr),
      deleteSoon_(base) {}

LineSession::~LineSession() {
  for (auto& [seq, call] : pending_) dispatcher_.cancel(call.ticket);
}

void LineSession::serveLine(std::string_view line) {
  line = trimSpace(line);
  if (line.empty()) return;
  std::optional<Message> message = decodeMessage(line);
  if (!message) return;  // undecodable lines get no reply at all
  if (question_ && settlesQuestion(*message)) return;
  if (message->method == "notifications/cancelled") return cancel(*message);
  if (message->era == Era::Modern) {
    dispatch(*message);
    return;
  }
  noteClientId(message->id);
  // While a question waits for the person, the client may still check that
  // the server lives.
  if (question_ && message->method == "ping") return serve(*message);
  if (legacyCallRunning_ || !legacyQueue_.empty()) {
    legacyQueue_.push_back(std::move(*message));
    return;
  }
  serve(*message);
}

bool LineSession::readyForInput() const { return dispatcher_.waiting() + legacyQueue_.size() < kMaxWaitingMessages; }

bool LineSession::idle() const { return pending_.empty() && legacyQueue_.empty(); }

// A legacy message in its turn.
void LineSession::serve(const Message& message) {
  if (message.method == "initialize") {
    // The one thing a 2025-06-18 session remembers: whether its client can
    // be asked.
    std::optional<JSONValue> params = parseJSON(message.params.bytes);
    const JSONValue* capabilities = params ? member(*params, "capabilities") : nullptr;
    legacyCanElicit_ = declaresFormElicitation(capabilities);
  }
  const bool call = dispatch(message);
  if (message.method == "tools/call") legacyCallRunning_ = call;
}

bool LineSession::dispatch(const Message& message) {
  const std::uint64_t seq = nextSeq_++;
  // Only a call has an answer that comes later, and an audit line.
  const bool isCall = message.method == "tools/call";
  AnswerDone done = isCall ? completion(seq, message.id, message.era) : AnswerDone();
  std::unique_ptr<AuditRecord> audit = isCall && audit_ != nullptr ? newAudit() : nullptr;
  Outcome outcome = dispatcher_.handle(message, caller_, std::move(done), audit.get());
  if (const auto* answer = std::get_if<Answer>(&outcome)) {
    write(message.id, answer->value, message.era);
    audited(audit);
    return false;
  }
  if (auto* held = std::get_if<HeldForQuestion>(&outcome)) {
    ask(message, std::move(held->request), std::move(audit));
    return question_.has_value();
  }
  started(seq, std::get<Started>(outcome).ticket, message.id, message.era, std::move(audit));
  return true;
}

void LineSession::started(std::uint64_t seq, CallTicket ticket, const RawJSON& id, Era era,
                          std::unique_ptr<AuditRecord> audit) {
  PendingCall& call = pending_[seq];
  call.era = era;
  call.idKey = jsonIdKey(id.bytes);
  call.ticket = ticket;
  call.audit = std::move(audit);
}

std::unique_ptr<AuditRecord> LineSession::newAudit() {
  if (!spareAudit_) return std::make_unique<AuditRecord>();
  // A string assigned an empty one keeps what it had allocated.
  *spareAudit_ = AuditRecord();
  return std::move(spareAudit_);
}

void LineSession::audited(std::unique_ptr<AuditRecord>& audit) {
  if (!audit) return;
  audit_->write(*audit);
  spareAudit_ = std::move(audit);
}

void LineSession::auditedUnsent(std::unique_ptr<AuditRecord>& audit) {
  if (!audit) return;
  audit->outcome = AuditOutcome::ToolError;
  audit->ended();
  audited(audit);
}

AnswerDone LineSession::completion(std::uint64_t seq, RawJSON id, Era era) {
  return [this, seq, id = std::move(id), era](const Answer& answer) { callEnded(seq, id, era, answer); };
}

// A cancellation names the id of a modern call in flight or waiting; such a
// call ends at once and is never answered. Legacy calls run to their end,
// so an id that a legacy call holds cancels nothing.
void LineSession::cancel(const Message& message) {
  // The id as written: its value decides, not a decoding that rounds it.
  std::optional<std::string> requestId;
  forEachMember(message.params.bytes, [&requestId](const std::string& key, std::string_view value) {
    if (key == "requestId") requestId = std::string(value);  // the last one, when repeated
    return true;
  });
  if (!requestId) return;
  const std::optional<std::string> key = jsonIdKey(*requestId);
  if (!key) return;
  for (const auto& [seq, call] : pending_) {
    if (call.era == Era::Legacy && call.idKey == key) return;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.era == Era::Modern && it->second.idKey == key) {
      dispatcher_.cancel(it->second.ticket);
      audited(it->second.audit);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (progress_) progress_();
}

void LineSession::ask(const Message& message, APIRequest request, std::unique_ptr<AuditRecord> audit) {
  if (!legacyCanElicit_ || inputEnded_) {
    write(message.id, messageToolResult(legacyCanElicit_ ? kNotConfirmed : kCannotConfirm), Era::Legacy);
    return auditedUnsent(audit);
  }
  const toolCallParams& call = *message.call;
  std::string id;
  do {
    id = std::string(kQuestionIdPrefix) + std::to_string(++questionsAsked_);
  } while (clientQuestionIds_.contains(id));
  line_.clear();
  line_ += R"({"id":)";
  writeJSONString(line_, id);
  line_ += R"(,"jsonrpc":"2.0","method":"elicitation/create","params":)";
  writeJSON(line_, elicitationParams(questionFor(call.Name, call.Arguments), false));
  line_ += "}\n";
  question_ = LegacyQuestion{id, message.id, call.Name, std::move(request), nullptr, std::move(audit)};
  noteConfirmation(ConfirmationOutcome::Asked);
  if (base_ != nullptr) {
    // No answer in time counts as cancelled.
    question_->expiry = std::make_unique<Timer>(base_, [this] { settleQuestion(false, true); });
    question_->expiry->after(dispatcher_.confirmation().ttl);
  }
  out_(line_);
}

// A message that answers the open question settles it: no method, the question's id,
// and a result or an error (an error is no confirmation).
bool LineSession::settlesQuestion(const Message& message) {
  if (!message.isReply) return false;
  std::optional<JSONValue> id = parseJSON(message.id.bytes);
  if (!id || !id->isString() || id->asString() != question_->id) return false;
  settleQuestion(message.replyResult && isConfirmed(*message.replyResult));
  return true;
}

// Of the open question's call.
void LineSession::noteConfirmation(ConfirmationOutcome outcome) {
  if (ServerMetrics* metrics = dispatcher_.confirmation().metrics) metrics->confirmation(outcome);
  if (question_ && question_->audit) question_->audit->confirmation = outcome;
}

void LineSession::settleQuestion(bool confirmed, bool expired) {
  if (!question_) return;
  noteConfirmation(confirmed ? ConfirmationOutcome::Accepted
                   : expired ? ConfirmationOutcome::Expired
                             : ConfirmationOutcome::Declined);
  LegacyQuestion asked = std::move(*question_);
  question_.reset();
  if (asked.expiry) {
    asked.expiry->cancel();
    // The timer may be the caller.
    deleteSoon_.later(std::move(asked.expiry));
  }
  if (confirmed) {
    const std::uint64_t seq = nextSeq_++;
    const CallTicket ticket = dispatcher_.start(std::move(asked.request), completion(seq, asked.callId, Era::Legacy),
                                                asked.tool, asked.audit.get());
    started(seq, ticket, asked.callId, Era::Legacy, std::move(asked.audit));
  } else {
    write(asked.callId, messageToolResult(kNotConfirmed), Era::Legacy);
    auditedUnsent(asked.audit);
    legacyCallRunning_ = false;
    drainLegacy();
  }
  if (progress_) progress_();
}

void LineSession::inputEnded() {
  inputEnded_ = true;
  settleQuestion(false);
}

void LineSession::noteClientId(const RawJSON& id) {
  if (id.empty() || clientQuestionIds_.size() >= kMaxNotedClientIds) return;
  if (id.bytes.find(kQuestionIdPrefix) == std::string::npos) return;
  if (std::optional<JSONValue> text = parseJSON(id.bytes); text && text->isString()) {
    clientQuestionIds_.insert(text->asString());
  }
}

void LineSession::callEnded(std::uint64_t seq, const RawJSON& id, Era era, const Answer& answer) {
  auto found = pending_.find(seq);
  if (found == pending_.end()) return;
  std::unique_ptr<AuditRecord> audit = std::move(found->second.audit);
  pending_.erase(found);
  write(id, answer.value, era);
  audited(audit);
  if (era == Era::Legacy) {
    legacyCallRunning_ = false;
    drainLegacy();
  }
  if (progress_) progress_();
}

// Serves the legacy messages that waited behind a call, up to the next call.
void LineSession::drainLegacy() {
  while (!legacyCallRunning_ && !legacyQueue_.empty()) {
    Message next = std::move(legacyQueue_.front());
    legacyQueue_.pop_front();
    serve(next);
  }
}

void LineSession::write(const RawJSON& id, const ReplyValue& answer, Era era) {
  line_.clear();  // keeps its capacity for the next large reply
  writeReply(line_, id, answer, era);
  if (!line_.empty()) out_(line_);
}

}  // namespace kelvane
