// The one dispatcher: what answers a message from a caller, in either era,
// over either transport. It returns its answer, or starts a call whose
// answer comes later; it never writes and knows nothing of HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/audit.h"
#include "protocol/call_scheduler.h"
#include "protocol/caller.h"
#include "protocol/confirm_gate.h"
#include "protocol/message.h"
#include "protocol/reply.h"
#include "protocol/server_metrics.h"

namespace kelvane {

using CallTicket = std::uint64_t;

// A call went out; its answer comes through the `done` given with it.
struct Started {
  CallTicket ticket = 0;
};
// A 2025-06-18 call held until the caller's session has asked its client:
// the request to start once the person said yes.
struct HeldForQuestion {
  APIRequest request;
};
using Outcome = std::variant<Answer, Started, HeldForQuestion>;

// The answer of a started call. A tool result's text points into the
// call's reply: it is valid only while `done` runs.
using AnswerDone = std::function<void(const Answer&)>;

class Dispatcher {
 public:
  // `metrics`: null when none are kept.
  Dispatcher(CallScheduler& calls, ConfirmPolicy confirm, ReplyFormat format = {}, ServerMetrics* metrics = nullptr)
      : calls_(calls), gate_(confirm), format_(format), metrics_(metrics) {}
  ~Dispatcher();  // calls still in flight or waiting are cancelled, unanswered
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // What answers `message` from `caller`. `done` hears the answer of a call
  // that started; it runs from the loop, never from inside handle().
  // `audit`, when given, is filled with what the audit line tells of the
  // message, and of its call until the call ends or is cancelled: it must
  // live that long.
  Outcome handle(const Message& message, const Caller& caller, AnswerDone done, AuditRecord* audit = nullptr);

  // Starts a request held for a question about a call of `tool`; `audit`
  // as with handle().
  CallTicket start(APIRequest request, AnswerDone done, std::string_view tool = {}, AuditRecord* audit = nullptr);

  // Stops a started call: it is never answered, and its record says it was
  // cancelled. An ended ticket is ignored.
  void cancel(CallTicket ticket);

  // Calls waiting for a free slot, process-wide.
  std::size_t waiting() const { return calls_.waiting(); }

  const ConfirmPolicy& confirmation() const { return gate_.policy(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Running {
    CallScheduler::Ticket ticket = 0;
    std::unique_ptr<APIReply> reply;
    AnswerDone done;
    // For the metrics: when the control API request went out (the call is
    // launched as its message, or the answer to its question, is handled:
    // the operation's time starts then too), its era and tool and the
    // request's method.
    Clock::time_point sent;
    Era era = Era::Legacy;
    std::string tool;
    std::string apiMethod;
    AuditRecord* audit = nullptr;
  };

  Outcome handleLegacy(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit);
  Outcome handleModern(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit);
  Outcome callTool(const Message& message, const Caller& caller, AnswerDone& done, AuditRecord* audit);
  CallTicket launch(APIRequest request, AnswerDone done, Era era, std::string_view tool, AuditRecord* audit);
  void answered(const Message& message, const Answer& answer, Clock::time_point arrived, Clock::time_point now);
  void ended(CallTicket ticket, Status outcome);
  std::unique_ptr<APIReply> takeReply();

  CallScheduler& calls_;
  ConfirmGate gate_;
  ReplyFormat format_;
  ServerMetrics* metrics_;
  std::unordered_map<CallTicket, Running> running_;
  std::vector<std::unique_ptr<APIReply>> spareReplies_;
  CallTicket next_ = 1;
};

}  // namespace kelvane
