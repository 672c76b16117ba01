#include "transport/http_exchange.h"

#include "base/ascii.h"

namespace kelvane {
namespace {

struct StatusRow {
  AnswerKind kind;
  int legacy;
  int modern;
};

constexpr StatusRow kStatuses[] = {
    {AnswerKind::None, 202, 202},     {AnswerKind::Result, 200, 200},       {AnswerKind::Refused, 200, 200},
    {AnswerKind::Rejected, 400, 400}, {AnswerKind::NoSuchMethod, 200, 404},
};

}  // namespace

std::variant<Message, BodyRefusal> readMessage(const RequestHead& head, std::string_view body) {
  // Every value costs a few dozen bytes once decoded, however short its
  // text: a long body is counted before anything is built from it. Each
  // value takes at least two bytes but the last, so a shorter body cannot
  // hold too many.
  if ((body.size() + 1) / 2 > kMaxBodyValues && jsonShape(body, kMaxBodyValues) == JSONShape::TooManyValues) {
    return BodyRefusal{{413, kInvalidRequest, "request body holds more than 50000 JSON values", {}}, std::nullopt};
  }
  std::optional<Message> message = decodeMessage(body);
  // A message decodes only from valid JSON: the body is walked once more
  // only to say why it was refused.
  if (!message && !isValidJSON(body)) {
    return BodyRefusal{{400, kParseError, "parse error: the body is not JSON", {}}, std::nullopt};
  }
  if (!message) {
    return BodyRefusal{{400, kInvalidRequest, "invalid request: the body is not one JSON-RPC message", {}},
                       std::nullopt};
  }
  if (std::optional<HTTPRefusal> refusal = checkEraHeaders(head, claimsOf(*message))) {
    return BodyRefusal{std::move(*refusal), std::move(message)};
  }
  return std::move(*message);
}

std::optional<TraceContext> traceContextOf(const RequestHead& head) {
  std::optional<std::string_view> traceparent, tracestate;
  int traceparents = 0, tracestates = 0;
  for (const HTTPHeader& header : head.headers) {
    if (asciiCaseEqual(header.name, "traceparent") && ++traceparents == 1) traceparent = header.value;
    if (asciiCaseEqual(header.name, "tracestate") && ++tracestates == 1) tracestate = header.value;
  }
  if (traceparents != 1) return std::nullopt;
  return readTraceContext(*traceparent, tracestates == 1 ? *tracestate : std::string_view());
}

BodyClaims claimsOf(const Message& message) {
  BodyClaims claims;
  claims.modern = message.era == Era::Modern;
  claims.protocolVersion = message.claimedVersion;
  claims.method = message.method;
  claims.toolName = message.claimedTool;
  return claims;
}

int statusOf(AnswerKind kind, Era era) {
  for (const StatusRow& row : kStatuses) {
    if (row.kind == kind) return era == Era::Modern ? row.modern : row.legacy;
  }
  return 200;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string requestLogLine(AuditRecord& record, int status, LogFormat format) {
  record.ended();
  if (record.method == "tools/call") return auditLine(record, format, status);
  return requestLine(record, format, status);
}

}  // namespace kelvane
