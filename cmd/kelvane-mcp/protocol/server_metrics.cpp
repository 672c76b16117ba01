#include "protocol/server_metrics.h"

#include <array>
#include <charconv>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/process_metrics.h"
#include "protocol/modern.h"
#include "protocol/rpc.h"
#include "protocol/tools.h"

namespace kelvane {
namespace {

// The methods the dispatcher answers, in either era.
constexpr std::string_view kMethods[] = {
    "initialize",      "ping", "tools/list", "tools/call", "notifications/initialized", "notifications/cancelled",
    "server/discover",
};

// The JSON-RPC codes the server sends.
constexpr std::int64_t kErrorCodes[] = {
    kParseError,
    kInvalidRequest,
    kMethodNotFound,
    kInvalidParams,
    kHeaderMismatch,
    kMissingClientCapability,
    kUnsupportedProtocolVersion,
};

constexpr std::string_view kToolError = "tool_error";

// The revision a legacy session is answered in whatever its client asked.
constexpr std::string_view kLegacyVersion = "2025-06-18";

// The statuses the HTTP endpoint answers with.
constexpr int kHTTPStatuses[] = {200, 202, 400, 401, 403, 404, 405, 406, 413, 415, 431, 499, 503, 505};

constexpr std::string_view kAPIMethods[] = {"GET", "POST", "DELETE"};
constexpr std::string_view kStatusClasses[] = {"2xx", "3xx", "4xx", "5xx", "error"};

// In the order of the enums.
constexpr std::string_view kAuthReasons[] = {"missing_token", "unknown_token", "origin"};
constexpr std::string_view kConfirmationOutcomes[] = {"asked", "accepted", "declined", "expired"};

template <typename Range>
std::vector<std::string> texts(const Range& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>) {
      out.push_back(std::to_string(value));
    } else {
      out.emplace_back(value);
    }
  }
  return out;
}

std::vector<std::string> toolNames() {
  std::vector<std::string> names{""};
  for (const ToolRow& tool : toolRows()) names.emplace_back(tool.name);
  return names;
}

std::vector<std::string> errorTypes() {
  std::vector<std::string> types{"", std::string(kToolError)};
  for (std::string& code : texts(kErrorCodes)) types.push_back(std::move(code));
  return types;
}

std::string_view statusClass(long status) {
  if (status < 200 || status > 599) return kStatusClasses[std::size(kStatusClasses) - 1];
  return kStatusClasses[status / 100 - 2];
}

MetricReading countOf(const std::function<std::size_t()>& read) {
  return [&read]() -> std::optional<double> { return read ? static_cast<double>(read()) : 0.0; };
}

}  // namespace

ServerMetrics::ServerMetrics()
    : operations_(registry_.addHistogram(
          "mcp_server_operation_duration_seconds", "Duration of MCP requests and notifications, arrival to answer.",
          {{"mcp_method_name", texts(kMethods)},
           {"gen_ai_tool_name", toolNames()},
           {"error_type", errorTypes()},
           {"mcp_protocol_version", {std::string(kLegacyVersion), std::string(kModernVersion)}}})),
      apiRequests_(registry_.addHistogram("kelvane_api_request_duration_seconds",
                                          "Duration of control API requests, start to final response or failure.",
                                          {{"method", texts(kAPIMethods)}, {"status_class", texts(kStatusClasses)}})),
      httpRequests_(registry_.addCounter("kelvane_http_requests_total", "Answers of the HTTP endpoint, by status.",
                                         {{"status", texts(kHTTPStatuses)}})),
      authRefusals_(registry_.addCounter("kelvane_auth_refusals_total",
                                         "HTTP requests refused before they were dispatched, by reason.",
                                         {{"reason", texts(kAuthReasons)}})),
      confirmations_(registry_.addCounter("kelvane_confirmations_total",
                                          "Confirmations of destructive calls, by outcome.",
                                          {{"outcome", texts(kConfirmationOutcomes)}})) {
  apiRequests_.startAtZero();
  httpRequests_.startAtZero();
  authRefusals_.startAtZero();
  confirmations_.startAtZero();
  using Type = MetricsRegistry::ReadingType;
  registry_.addReading(Type::Gauge, "kelvane_calls_in_flight", "Control API calls running now.",
                       countOf(callsInFlight_));
  registry_.addReading(Type::Gauge, "kelvane_calls_waiting", "Control API calls waiting for a free slot.",
                       countOf(callsWaiting_));
  registry_.addReading(Type::Gauge, "kelvane_http_connections", "Open connections to the HTTP endpoint.",
                       countOf(httpConnections_));
  addProcessMetrics(registry_);
}

void ServerMetrics::operationEnded(std::string_view method, std::string_view tool, OperationOutcome outcome, Era era,
                                   std::chrono::duration<double> taken) {
  std::string code;
  std::string_view errorType;
  switch (outcome.kind_) {
    case OperationOutcome::Kind::Succeeded: break;
    case OperationOutcome::Kind::ToolError: errorType = kToolError; break;
    case OperationOutcome::Kind::RPCError:
      code = std::to_string(outcome.code_);
      errorType = code;
      break;
  }
  const std::string_view version = era == Era::Modern ? kModernVersion : kLegacyVersion;
  // Only a tools/call names a tool; one that names none is no tool's.
  std::string_view toolLabel;
  if (method == "tools/call") toolLabel = tool.empty() ? kOtherLabelValue : tool;
  operations_.observe({method, toolLabel, errorType, version}, taken);
}

void ServerMetrics::apiRequestEnded(std::string_view method, long httpStatus, std::chrono::duration<double> taken) {
  apiRequests_.observe({method, statusClass(httpStatus)}, taken);
}

void ServerMetrics::httpRequest(int status) {
  char digits[16];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, status);
  httpRequests_.add({std::string_view(digits, static_cast<std::size_t>(written.ptr - digits))});
}

void ServerMetrics::authRefused(AuthRefusal reason) {
  authRefusals_.add({kAuthReasons[static_cast<std::size_t>(reason)]});
}

void ServerMetrics::confirmation(ConfirmationOutcome outcome) {
  confirmations_.add({kConfirmationOutcomes[static_cast<std::size_t>(outcome)]});
}

void ServerMetrics::watchCallsInFlight(std::function<std::size_t()> read) { callsInFlight_ = std::move(read); }
void ServerMetrics::watchCallsWaiting(std::function<std::size_t()> read) { callsWaiting_ = std::move(read); }
void ServerMetrics::watchHTTPConnections(std::function<std::size_t()> read) { httpConnections_ = std::move(read); }

}  // namespace kelvane
