#include "protocol/confirm_gate.h"

#include <utility>

#include "protocol/modern.h"
#include "protocol/tool_hints.h"

namespace kelvane {
namespace {

constexpr std::string_view kBadState = "invalid or expired requestState";

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Answer missingElicitation() {
  JSONObject elicitation;
  elicitation["elicitation"] = JSONValue::object();
  JSONObject data;
  data["requiredCapabilities"] = JSONValue::object(std::move(elicitation));
  return Answer::rejected(RPCError{kMissingClientCapability, "missing required client capability: elicitation",
                                   JSONValue::object(std::move(data))});
}

}  // namespace

bool needsConfirmation(ConfirmMode mode, std::string_view tool) {
  switch (mode) {
    case ConfirmMode::Off: return false;
    case ConfirmMode::Destructive: return isDestructiveTool(tool);
    case ConfirmMode::Writes: return !isReadOnlyTool(tool);
  }
  return true;
}

std::string questionFor(std::string_view tool, const JSONObject& arguments) {
  const ToolHints* hints = findToolHints(tool);
  return confirmationMessage(hints != nullptr ? hints->title : tool, tool, arguments);
}

void ConfirmGate::note(ConfirmationOutcome outcome, AuditRecord* audit) const {
  if (policy_.metrics != nullptr) policy_.metrics->confirmation(outcome);
  if (audit != nullptr) audit->confirmation = outcome;
}

GateDecision ConfirmGate::check(const Message& message, const Caller& caller, AuditRecord* audit) const {
  const toolCallParams& call = *message.call;
  if (!needsConfirmation(policy_.mode, call.Name)) return Proceed{};
  if (message.era == Era::Legacy) {
    if (!caller.canAskLegacy) return Answer::result(messageToolResult(kCannotConfirm));
    return AskLegacy{};
  }
  Answer answer = modernRoundTrip(message, caller, audit);
  if (answer.kind == AnswerKind::None) return Proceed{};
  return answer;
}

// No answer (kind None) when the call may go out.
Answer ConfirmGate::modernRoundTrip(const Message& message, const Caller& caller, AuditRecord* audit) const {
  const toolCallParams& call = *message.call;
  const JSONValue& params = *message.modernParams;
  if (const JSONValue* state = member(params, "requestState")) {
    const bool valid = state->isString() &&
                       policy_.states->redeem(state->asString(), call.Name, call.Arguments, caller.place, unixNow());
    if (!valid) return Answer::refused(kInvalidParams, std::string(kBadState));
    const JSONValue* responses = member(params, "inputResponses");
    const JSONValue* answer = responses != nullptr ? member(*responses, "confirm") : nullptr;
    const bool confirmed = answer != nullptr && isConfirmed(*answer);
    note(confirmed ? ConfirmationOutcome::Accepted : ConfirmationOutcome::Declined, audit);
    if (confirmed) return Answer::none();
    return Answer::result(messageToolResult(kNotConfirmed));
  }
  if (!declaresFormElicitation(&clientCapabilities(params))) return missingElicitation();
  // {"_meta":…,"inputRequests":{"confirm":{…}},"requestState":…,"resultType":"input_required"}
  std::string result = "{";
  result += modernResultMeta();
  result += R"("inputRequests":{"confirm":{"method":"elicitation/create","params":)";
  writeJSON(result, elicitationParams(questionFor(call.Name, call.Arguments), true));
  result += R"(}},"requestState":)";
  writeJSONString(result, policy_.states->issue(call.Name, call.Arguments, caller.place, unixNow()));
  result += R"(,"resultType":"input_required"})";
  note(ConfirmationOutcome::Asked, audit);
  return Answer::result(SerializedResult{std::move(result)});
}

}  // namespace kelvane
