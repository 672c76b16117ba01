// Who did what: one audit line per tool call, filled along the call by the
// dispatcher and the caller's session and written when the call ends, is
// refused or is cancelled; the same record makes the HTTP request log line
// of every other request. Only the target of a call (the value its route puts
// first into the path) and the control API's method and path are told, never
// another argument value, a body, a header or a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/config.h"
#include "protocol/caller.h"
#include "protocol/message.h"
#include "protocol/server_metrics.h"

namespace kelvane {

enum class LogFormat { Text, JSON };

enum class AuditOutcome { Ok, ToolError, Refused, Cancelled, Failed };

// Texts outside the program's own sets are cut to this many bytes.
inline constexpr std::size_t kMaxAuditValueBytes = 200;

struct AuditRecord {
  using Clock = std::chrono::steady_clock;

  Clock::time_point arrived = Clock::now();
  std::string caller;  // the Caller's name, "-" when none was admitted
  std::string issuer;  // an OAuth caller's issuer and subject; empty for others
  std::string subject;
  std::string era;     // "legacy", "modern", or empty when no message decoded
  std::string id;      // the JSON-RPC id as written; empty: a notification
  std::string method;  // the JSON-RPC method
  std::string tool;
  std::string target;
  // The last step of its confirmation; none when none was needed or could
  // be given.
  std::optional<ConfirmationOutcome> confirmation;
  std::string apiMethod;  // empty: nothing was sent
  std::string apiPath;    // the query's names only, without their values
  long apiStatus = 0;
  AuditOutcome outcome = AuditOutcome::Ok;
  std::int64_t code = 0;                      // the JSON-RPC code of a refusal
  Status::Fault fault = Status::Fault::None;  // of a failure
  bool cut = false;                           // the reply went past the read limit
  std::string traceId;                        // empty without trace context
  std::chrono::steady_clock::duration taken{};

  // Who is calling.
  void identify(const Caller& who);
  // What the message tells: its era, id, method, tool and trace id.
  void received(const Message& message);
  // The control API request's method and path, the query's values left out.
  void sent(std::string_view requestMethod, std::string_view path);
  // Sets the outcome to a refusal with `rpcCode`.
  void refused(std::int64_t rpcCode);
  // The call is over at `now`: its duration from `arrived` is taken.
  void ended(Clock::time_point now = Clock::now()) { taken = now - arrived; }
};

// The name the audit line gives the failure of a record ("timeout",
// "connection", "tls", "too_large", ...); empty when it has none.
std::string_view faultName(const AuditRecord& record);

// The line of a tools/call (every field); `httpStatus` is added when not 0.
std::string auditLine(const AuditRecord& record, LogFormat format, int httpStatus = 0);
// The same line appended to `out`.
void appendAuditLine(std::string& out, const AuditRecord& record, LogFormat format, int httpStatus = 0);

// The HTTP request log line of any other request: its time, client, method,
// tool, status, duration and outcome.
std::string requestLine(const AuditRecord& record, LogFormat format, int httpStatus);

inline constexpr const char* kLogFormatVariable = "KELVANE_LOG_FORMAT";
inline constexpr const char* kAuditFileVariable = "KELVANE_AUDIT_FILE";

struct AuditSettings {
  std::optional<LogFormat> format;  // nullopt: unset (HTTP writes text, stdio nothing)
  std::string file;                 // empty: no audit file
};

// KELVANE_LOG_FORMAT: unset or "", "text" or "json"; anything else stops
// the program. KELVANE_AUDIT_FILE: unset or "", or a path.
Result<AuditSettings> readAuditSettings(const EnvLookup& env);

// Where audit lines go: standard error (when asked to), and the audit file.
class AuditLog {
 public:
  // Opens the audit file, if one is named: appended to, mode 0600 when
  // made. Fails when it cannot be opened.
  static Result<AuditLog> open(const AuditSettings& settings, bool toStandardError);
  AuditLog(AuditLog&& other) noexcept;
  AuditLog& operator=(AuditLog&&) = delete;
  ~AuditLog();

  LogFormat format() const { return format_; }
  // Whether a record is kept at all.
  bool active() const { return toStandardError_ || fd_ >= 0; }

  // Writes the audit line of `record` where it goes.
  void write(const AuditRecord& record);
  // Appends an already made line to the audit file only. A failed write is
  // reported once on standard error; the call goes on regardless.
  void toFile(std::string_view line);

 private:
  AuditLog(LogFormat format, bool toStandardError, int fd)
      : format_(format), toStandardError_(toStandardError), fd_(fd) {}

  LogFormat format_;
  bool toStandardError_;
  int fd_;
  bool reported_ = false;
  std::string line_;  // the line being written, kept for its storage
};

}  // namespace kelvane
