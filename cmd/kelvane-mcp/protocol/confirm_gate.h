// Whether a tool call may go out now, or waits for the person at the
// keyboard: the 2026-07-28 round trip (a question in the result, the answer
// and the request state in the next call), or the question a 2025-06-18
// session puts to its client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/audit.h"
#include "protocol/caller.h"
#include "protocol/confirm_settings.h"
#include "protocol/elicitation.h"
#include "protocol/message.h"
#include "protocol/reply.h"
#include "protocol/request_states.h"
#include "protocol/server_metrics.h"

namespace kelvane {

inline constexpr std::string_view kNotConfirmed = "not confirmed: nothing was sent";
inline constexpr std::string_view kCannotConfirm =
    "confirmation required, and this client cannot give it (no elicitation capability): nothing was sent";

struct ConfirmPolicy {
  ConfirmMode mode = ConfirmMode::Off;
  RequestStates* states = nullptr;   // the process's; required unless mode is Off
  std::chrono::seconds ttl{300};     // of a state, and of a legacy question
  ServerMetrics* metrics = nullptr;  // null when none are kept
};

// Whether a call of `tool` waits for a confirmation under `mode`.
bool needsConfirmation(ConfirmMode mode, std::string_view tool);

// The question about a call of `tool` with `arguments`.
std::string questionFor(std::string_view tool, const JSONObject& arguments);

struct Proceed {};
// A 2025-06-18 call to be confirmed by a question of the server's own,
// which only the caller's session can put.
struct AskLegacy {};
using GateDecision = std::variant<Proceed, Answer, AskLegacy>;

class ConfirmGate {
 public:
  explicit ConfirmGate(ConfirmPolicy policy) : policy_(policy) {}

  // `message` is a tools/call whose params decoded. A modern state is
  // checked before its answer is read, and one that verifies is used up
  // whatever the answer says. Each step is noted in `audit` when given.
  GateDecision check(const Message& message, const Caller& caller, AuditRecord* audit = nullptr) const;

  const ConfirmPolicy& policy() const { return policy_; }

 private:
  Answer modernRoundTrip(const Message& message, const Caller& caller, AuditRecord* audit) const;
  void note(ConfirmationOutcome outcome, AuditRecord* audit) const;

  ConfirmPolicy policy_;
};

}  // namespace kelvane
