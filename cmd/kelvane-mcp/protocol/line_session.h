// A session over one line-based connection (stdio): its input lines in
// both protocol eras, its calls in flight, and its reply lines.
//
// 2025-06-18 (legacy) messages are served one after another in input order:
// a legacy tools/call holds the legacy messages behind it until it ends, and
// a legacy cancellation cancels nothing. A legacy call to be confirmed is
// held while the session asks its client (elicitation/create) under an id
// of the server's own. 2026-07-28 (modern) requests stand alone: a modern
// tools/call starts as soon as its line is read, its reply is written when
// it ends, and notifications/cancelled stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "loop/delete_soon.h"
#include "loop/event_loop.h"
#include "protocol/audit.h"
#include "protocol/caller.h"
#include "protocol/dispatch.h"
#include "protocol/message.h"

namespace kelvane {

// Messages read ahead while calls run: past this many waiting, the
// transport reads no more input until one ends.
inline constexpr std::size_t kMaxWaitingMessages = 256;

// Hands one reply line, its line feed included, to the transport.
using LineSink = std::function<void(std::string_view line)>;

class LineSession {
 public:
  // Every reply line goes to `out`. `base` times the questions put to a
  // 2025-06-18 client. `audit`: where each call's audit line goes, null
  // when none is kept; else it must outlive this.
  LineSession(Dispatcher& dispatcher, Caller caller, LineSink out, event_base* base, AuditLog* audit = nullptr);
  ~LineSession();  // calls still in flight or waiting are cancelled, unanswered
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // Serves one input line given without its line feed. Replies that need no
  // call are handed to the sink before this returns.
  void serveLine(std::string_view line);

  // False while so many messages wait that the transport should stop
  // reading input.
  bool readyForInput() const;
  // Nothing in flight, waiting or queued: every reply is out.
  bool idle() const;
  // Runs after each call's reply is out, so the transport may read on or end.
  void onProgress(std::function<void()> progress) { progress_ = std::move(progress); }
  // Input has ended: a question still open is answered as cancelled, and
  // none is asked any more.
  void inputEnded();

 private:
  struct PendingCall {
    Era era = Era::Legacy;
    std::optional<std::string> idKey;  // the id's identity, which cancellations name
    CallTicket ticket = 0;
    std::unique_ptr<AuditRecord> audit;  // null when none is kept
  };

  // A question put to a 2025-06-18 client about a call held back meanwhile.
  struct LegacyQuestion {
    std::string id;  // the server's own request id
    RawJSON callId;
    std::string tool;
    APIRequest request;
    std::unique_ptr<Timer> expiry;
    std::unique_ptr<AuditRecord> audit;
  };

  void serve(const Message& message);
  void cancel(const Message& message);
  void ask(const Message& message, APIRequest request, std::unique_ptr<AuditRecord> audit);
  bool settlesQuestion(const Message& message);
  // `expired`: no answer came in time.
  void settleQuestion(bool confirmed, bool expired = false);
  void noteConfirmation(ConfirmationOutcome outcome);
  void noteClientId(const RawJSON& id);
  // Dispatches `message`; true when a call started for it.
  bool dispatch(const Message& message);
  void started(std::uint64_t seq, CallTicket ticket, const RawJSON& id, Era era, std::unique_ptr<AuditRecord> audit);
  // A record for a new call: the one kept from the last call when there is
  // one, so that its texts' storage is reused.
  std::unique_ptr<AuditRecord> newAudit();
  // Writes the audit line of a call that is over, and keeps its record for
  // the next call.
  void audited(std::unique_ptr<AuditRecord>& audit);
  // The same for a call that ended with a message of the program's own.
  void auditedUnsent(std::unique_ptr<AuditRecord>& audit);
  AnswerDone completion(std::uint64_t seq, RawJSON id, Era era);
  void callEnded(std::uint64_t seq, const RawJSON& id, Era era, const Answer& answer);
  void drainLegacy();
  void write(const RawJSON& id, const ReplyValue& answer, Era era);

  Dispatcher& dispatcher_;
  Caller caller_;
  LineSink out_;
  event_base* base_;
  AuditLog* audit_;
  std::unique_ptr<AuditRecord> spareAudit_;
  DeleteSoon deleteSoon_;
  bool legacyCanElicit_ = false;  // declared in the 2025-06-18 client's initialize
  bool inputEnded_ = false;
  std::optional<LegacyQuestion> question_;
  std::uint64_t questionsAsked_ = 0;
  std::set<std::string> clientQuestionIds_;  // client ids that look like the server's own
  std::function<void()> progress_;
  std::map<std::uint64_t, PendingCall> pending_;  // by the order calls started
  std::uint64_t nextSeq_ = 1;
  bool legacyCallRunning_ = false;
  std::deque<Message> legacyQueue_;
  std::string line_;
};

}  // namespace kelvane
