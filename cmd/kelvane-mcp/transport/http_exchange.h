// The steps of one exchange on /mcp between the request as the server read
// it and the answer it writes: the body decoded once into its message and
// checked against the era's headers, the status an answer gets, the
// request log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/audit.h"
#include "protocol/message.h"
#include "protocol/reply.h"
#include "protocol/trace_context.h"
#include "transport/http_checks.h"

namespace kelvane {

// A body with more values (containers and scalars) than this is refused
// with 413 before it is decoded, which bounds the memory a body can cost.
inline constexpr std::size_t kMaxBodyValues = 50000;

// A body refused before dispatch, with its message when it decoded (the
// era's headers disagree with it).
struct BodyRefusal {
  HTTPRefusal refusal;
  std::optional<Message> message;
};

// The message of a body that passed the checks of its head: 413 for one of
// more than kMaxBodyValues values, 400 with
// -32700 for a body that is not JSON, -32600 for one that is not one
// message, or the era headers' refusal when they disagree with it.
std::variant<Message, BodyRefusal> readMessage(const RequestHead& head, std::string_view body);

// The W3C trace context of the traceparent and tracestate headers, each
// sent once; nullopt without a well-formed traceparent.
std::optional<TraceContext> traceContextOf(const RequestHead& head);

// What the era's headers are compared with.
BodyClaims claimsOf(const Message& message);

// The status that an answer of `kind` gets in `era`: 202 when there is no
// reply; a 2026-07-28 request refused by its era's checks 400, and one for
// no such method 404; 200 otherwise.
int statusOf(AnswerKind kind, Era era);

// The reason phrase of a status the endpoint answers with.
const char* reasonOf(int status);

// One line of the request log for the request of `record` answered with
// `status`, its time taken until now: a tools/call's audit line with the
// status, any other request's line. Values from outside are escaped, so
// that they cannot forge a line.
std::string requestLogLine(AuditRecord& record, int status, LogFormat format);

}  // namespace kelvane
