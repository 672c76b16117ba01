#include "protocol/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/diagnostic.h"
#include "base/io.h"
#include "base/json.h"

namespace kelvane {
namespace {

struct FaultRow {
  Status::Fault fault;
  std::string_view name;
};

constexpr FaultRow kFaultNames[] = {
    {Status::Fault::Timeout, "timeout"},   {Status::Fault::Connection, "connection"},
    {Status::Fault::TLS, "tls"},           {Status::Fault::Protocol, "protocol"},
    {Status::Fault::Redirect, "redirect"}, {Status::Fault::Request, "request"},
    {Status::Fault::URL, "url"},           {Status::Fault::Other, "other"},
};

constexpr std::string_view kOutcomeNames[] = {"ok", "tool_error", "refused", "cancelled", "failed"};
struct ConfirmationRow {
  ConfirmationOutcome outcome;
  std::string_view name;
};

constexpr ConfirmationRow kConfirmationNames[] = {
    {ConfirmationOutcome::Asked, "asked"},
    {ConfirmationOutcome::Accepted, "accepted"},
    {ConfirmationOutcome::Declined, "declined"},
    {ConfirmationOutcome::Expired, "expired"},
};

std::string_view confirmationName(const std::optional<ConfirmationOutcome>& outcome) {
  if (outcome) {
    for (const ConfirmationRow& row : kConfirmationNames) {
      if (row.outcome == *outcome) return row.name;
    }
  }
  return "none";
}

template <typename Enum, std::size_t N>
std::string_view nameOf(const std::string_view (&names)[N], Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("-");
}

// The first kMaxAuditValueBytes bytes, without splitting a character.
std::string_view cutValue(std::string_view value) {
  if (value.size() <= kMaxAuditValueBytes) return value;
  std::size_t cut = kMaxAuditValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut);
}

// Plain when every byte is printable ASCII that no reader of key=value
// takes for syntax.
bool isPlainText(std::string_view value) {
  for (char c : value) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=') return false;
  }
  return true;
}

// Appends the time with milliseconds; the seconds' text is made once a
// second, since a busy server writes many lines in each (one thread).
void appendUTCNow(std::string& out) {
  static std::time_t madeFor = -1;
  static char seconds[24] = {};
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != madeFor) {
    std::tm parts{};
    gmtime_r(&second, &parts);
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &parts);
    madeFor = second;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  out += seconds;
  const char fraction[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10), 'Z'};
  out.append(fraction, sizeof fraction);
}

// Milliseconds with one decimal, rounded.
std::string millisOf(std::chrono::steady_clock::duration taken) {
  const auto tenths = (std::chrono::duration_cast<std::chrono::microseconds>(taken).count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  return text;
}

// One line in either format: the time first, then fields in the order they
// are added. A text field is key=value, "-" for none, the value in quotes
// with escapes when it holds anything but plain characters; a JSON field is
// a member, null for none.
class LineWriter {
 public:
  explicit LineWriter(LogFormat format) : format_(format) {
    line_.reserve(512);
    if (format_ == LogFormat::JSON) line_ += R"({"time":")";
    appendUTCNow(line_);
    if (format_ == LogFormat::JSON) line_ += '"';
  }

  // A text from outside, cut to kMaxAuditValueBytes; empty is none.
  void text(std::string_view key, std::string_view value) {
    open(key);
    if (value.empty()) return none();
    value = cutValue(value);
    const bool plain = isPlainText(value);
    if (format_ == LogFormat::JSON && !plain) return writeJSONString(line_, value);
    if (format_ == LogFormat::JSON || value == "-") return quote(value);
    if (plain) {
      line_ += value;
    } else {
      line_ += quoted(value);
    }
  }

  // A number or a word of the program's own; empty is none.
  void bare(std::string_view key, std::string_view value) {
    open(key);
    if (value.empty()) return none();
    line_ += value;
  }

  // A word of the program's own, a string in JSON; empty is none.
  void word(std::string_view key, std::string_view value) {
    if (format_ == LogFormat::Text || value.empty()) return bare(key, value);
    open(key);
    quote(value);
  }

  // The JSON-RPC id: in text as written; in JSON a number as written and
  // anything else as the string it holds (or its text, when not a string).
  void id(std::string_view raw) {
    if (format_ == LogFormat::Text || raw.empty()) return text("id", raw);
    open("id");
    if (!raw.empty() && raw.front() != '"' && raw.size() <= kMaxAuditValueBytes && isPlainText(raw)) {
      line_ += raw;
      return;
    }
    std::optional<JSONValue> value = parseJSON(raw);
    writeJSONString(line_, cutValue(value && value->isString() ? std::string_view(value->asString()) : raw));
  }

  std::string finish() {
    if (format_ == LogFormat::JSON) line_ += '}';
    line_ += '\n';
    return std::move(line_);
  }

 private:
  void open(std::string_view key) {
    if (format_ == LogFormat::JSON) {
      line_ += ",\"";
      line_ += key;
      line_ += "\":";
    } else {
      line_ += ' ';
      line_ += key;
      line_ += '=';
    }
  }

  void none() { line_ += format_ == LogFormat::JSON ? "null" : "-"; }

  // `value` needs no escape in either format.
  void quote(std::string_view value) {
    line_ += '"';
    line_ += value;
    line_ += '"';
  }

  LogFormat format_;
  std::string line_;
};

std::string httpStatusText(int status) { return status != 0 ? std::to_string(status) : std::string(); }

std::string codeText(const AuditRecord& record) {
  return record.outcome == AuditOutcome::Refused ? std::to_string(record.code) : std::string();
}

}  // namespace

void AuditRecord::identify(const Caller& who) {
  caller = who.name;
  issuer = who.issuer;
  subject = who.subject;
}

void AuditRecord::received(const Message& message) {
  era = message.era == Era::Modern ? "modern" : "legacy";
  id = message.id.bytes;
  method = message.method;
  if (message.call) {
    tool = message.call->Name;
  } else if (message.claimedTool) {
    tool = *message.claimedTool;
  }
  if (message.trace) traceId = message.trace->traceId;
}

void AuditRecord::sent(std::string_view requestMethod, std::string_view path) {
  apiMethod = std::string(requestMethod);
  const std::size_t query = path.find('?');
  apiPath = std::string(path.substr(0, query));
  if (query == std::string_view::npos) return;
  // Each query parameter by its name alone: a value could be what the
  // caller typed.
  char separator = '?';
  for (std::string_view rest = path.substr(query + 1); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    apiPath += separator;
    apiPath += pair.substr(0, pair.find('='));
    separator = '&';
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

void AuditRecord::refused(std::int64_t rpcCode) {
  outcome = AuditOutcome::Refused;
  code = rpcCode;
}

std::string_view faultName(const AuditRecord& record) {
  if (record.outcome != AuditOutcome::Failed) return {};
  if (record.cut) return "too_large";
  for (const FaultRow& row : kFaultNames) {
    if (row.fault == record.fault) return row.name;
  }
  return "other";
}

std::string auditLine(const AuditRecord& record, LogFormat format, int httpStatus) {
  LineWriter line(format);
  line.text("client", record.caller);
  if (!record.issuer.empty()) {
    line.text("issuer", record.issuer);
    line.text("subject", record.subject);
  }
  line.text("method", record.method);
  line.text("tool", record.tool);
  if (httpStatus != 0) line.bare("status", httpStatusText(httpStatus));
  line.bare("ms", millisOf(record.taken));
  line.word("era", record.era);
  line.id(record.id);
  line.text("target", record.target);
  line.word("confirmation", confirmationName(record.confirmation));
  line.word("api_method", record.apiMethod);
  line.text("api_path", record.apiPath);
  line.bare("api_status", std::to_string(record.apiStatus));
  line.word("outcome", nameOf(kOutcomeNames, record.outcome));
  line.bare("code", codeText(record));
  line.word("error", faultName(record));
  line.word("trace_id", record.traceId);
  return line.finish();
}

std::string requestLine(const AuditRecord& record, LogFormat format, int httpStatus) {
  LineWriter line(format);
  line.text("client", record.caller);
  if (!record.issuer.empty()) {
    line.text("issuer", record.issuer);
    line.text("subject", record.subject);
  }
  line.text("method", record.method);
  line.text("tool", record.tool);
  line.bare("status", httpStatusText(httpStatus));
  line.bare("ms", millisOf(record.taken));
  line.word("outcome", nameOf(kOutcomeNames, record.outcome));
  line.bare("code", codeText(record));
  return line.finish();
}

Result<AuditSettings> readAuditSettings(const EnvLookup& env) {
  AuditSettings settings;
  const std::string format = env(kLogFormatVariable);
  if (format == "text") {
    settings.format = LogFormat::Text;
  } else if (format == "json") {
    settings.format = LogFormat::JSON;
  } else if (!format.empty()) {
    return Status::invalidSetting(std::string(kLogFormatVariable) + "=" + quoted(format) + " is not one of text, json");
  }
  settings.file = env(kAuditFileVariable);
  return settings;
}

Result<AuditLog> AuditLog::open(const AuditSettings& settings, bool toStandardError) {
  int fd = -1;
  if (!settings.file.empty()) {
    fd = ::open(settings.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      return Status::invalidSetting(std::string(kAuditFileVariable) + "=" + quoted(settings.file) +
                                    " cannot be opened: " + std::strerror(errno));
    }
  }
  return AuditLog(settings.format.value_or(LogFormat::Text), toStandardError, fd);
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : format_(other.format_), toStandardError_(other.toStandardError_), fd_(other.fd_), reported_(other.reported_) {
  other.fd_ = -1;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditLog::write(const AuditRecord& record) {
  if (!active()) return;
  const std::string line = auditLine(record, format_);
  if (toStandardError_) writeAll(STDERR_FILENO, line);
  toFile(line);
}

void AuditLog::toFile(std::string_view line) {
  if (fd_ < 0 || writeAll(fd_, line) || reported_) return;
  reported_ = true;
  writeAll(STDERR_FILENO,
           diagnosticLine(std::string(kAuditFileVariable) + ": cannot write the audit line: " + std::strerror(errno)));
}

}  // namespace kelvane
