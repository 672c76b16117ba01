#include "protocol/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/diagnostic.h"
#include "base/io.h"
#include "base/json.h"

namespace kelvane {
namespace {

// Room for a line whose outside texts are of a usual length.
constexpr std::size_t kAuditLineReserve = 512;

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

// A field's name as each format writes it before the value, made while
// compiling: opening a field is then one append.
struct FieldKey {
  std::string_view json;  // ,"name":
  std::string_view text;  //  name=
};

template <std::size_t N>
class Key {
 public:
  consteval explicit Key(const char (&name)[N]) {
    json_[0] = ',';
    json_[1] = '"';
    text_[0] = ' ';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      json_[2 + i] = name[i];
      text_[1 + i] = name[i];
    }
    json_[N + 1] = '"';
    json_[N + 2] = ':';
    text_[N] = '=';
  }
  constexpr operator FieldKey() const {  // NOLINT: each key stands for its field
    return {std::string_view(json_, sizeof json_), std::string_view(text_, sizeof text_)};
  }

 private:
  char json_[N + 3]{};
  char text_[N + 1]{};
};

constexpr Key kClientKey("client");
constexpr Key kIssuerKey("issuer");
constexpr Key kSubjectKey("subject");
constexpr Key kMethodKey("method");
constexpr Key kToolKey("tool");
constexpr Key kStatusKey("status");
constexpr Key kMsKey("ms");
constexpr Key kEraKey("era");
constexpr Key kIdKey("id");
constexpr Key kTargetKey("target");
constexpr Key kConfirmationKey("confirmation");
constexpr Key kApiMethodKey("api_method");
constexpr Key kApiPathKey("api_path");
constexpr Key kApiStatusKey("api_status");
constexpr Key kOutcomeKey("outcome");
constexpr Key kCodeKey("code");
constexpr Key kErrorKey("error");
constexpr Key kTraceIdKey("trace_id");

// One line in either format: the time first, then fields in the order they
// are added. A text field is key=value, "-" for none, the value in quotes
// with escapes when it holds anything but plain characters; a JSON field is
// a member, null for none.
class LineWriter {
 public:
  // Appends to `line`, which the caller may keep between lines so that its
  // storage is reused.
  LineWriter(std::string& line, LogFormat format) : format_(format), line_(line) {
    if (format_ == LogFormat::JSON) line_ += R"({"time":")";
    appendUTCNow(line_);
    if (format_ == LogFormat::JSON) line_ += '"';
  }

  // A text from outside, cut to kMaxAuditValueBytes; empty is none.
  void text(FieldKey key, std::string_view value) {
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
  void bare(FieldKey key, std::string_view value) {
    open(key);
    if (value.empty()) return none();
    line_ += value;
  }

  // An integer, written without a temporary string.
  void number(FieldKey key, long long value) {
    open(key);
    char digits[24];
    line_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  // Milliseconds with one decimal, rounded.
  void millis(FieldKey key, std::chrono::steady_clock::duration taken) {
    const auto tenths = (std::chrono::duration_cast<std::chrono::microseconds>(taken).count() + 50) / 100;
    number(key, tenths / 10);
    line_ += '.';
    line_ += static_cast<char>('0' + tenths % 10);
  }

  // A word of the program's own, a string in JSON; empty is none.
  void word(FieldKey key, std::string_view value) {
    if (format_ == LogFormat::Text || value.empty()) return bare(key, value);
    open(key);
    quote(value);
  }

  // The JSON-RPC id: in text as written; in JSON a number as written and
  // anything else as the string it holds (or its text, when not a string).
  void id(std::string_view raw) {
    if (format_ == LogFormat::Text || raw.empty()) return text(kIdKey, raw);
    open(kIdKey);
    if (!raw.empty() && raw.front() != '"' && raw.size() <= kMaxAuditValueBytes && isPlainText(raw)) {
      line_ += raw;
      return;
    }
    std::optional<JSONValue> value = parseJSON(raw);
    writeJSONString(line_, cutValue(value && value->isString() ? std::string_view(value->asString()) : raw));
  }

  void finish() {
    if (format_ == LogFormat::JSON) line_ += '}';
    line_ += '\n';
  }

 private:
  void open(FieldKey key) { line_ += format_ == LogFormat::JSON ? key.json : key.text; }

  void none() { line_ += format_ == LogFormat::JSON ? "null" : "-"; }

  // `value` needs no escape in either format.
  void quote(std::string_view value) {
    line_ += '"';
    line_ += value;
    line_ += '"';
  }

  LogFormat format_;
  std::string& line_;
};

// The JSON-RPC code of a refusal; none for any other outcome.
void appendCode(LineWriter& line, const AuditRecord& record) {
  if (record.outcome == AuditOutcome::Refused) return line.number(kCodeKey, record.code);
  line.bare(kCodeKey, {});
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
  apiMethod.assign(requestMethod);
  const std::size_t query = path.find('?');
  apiPath.assign(path.substr(0, query));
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

namespace {

// The fields every line starts with: who called, and what.
void appendWhoAndWhat(LineWriter& line, const AuditRecord& record) {
  line.text(kClientKey, record.caller);
  if (!record.issuer.empty()) {
    line.text(kIssuerKey, record.issuer);
    line.text(kSubjectKey, record.subject);
  }
  line.text(kMethodKey, record.method);
  line.text(kToolKey, record.tool);
}

}  // namespace

void appendAuditLine(std::string& out, const AuditRecord& record, LogFormat format, int httpStatus) {
  LineWriter line(out, format);
  appendWhoAndWhat(line, record);
  if (httpStatus != 0) line.number(kStatusKey, httpStatus);
  line.millis(kMsKey, record.taken);
  line.word(kEraKey, record.era);
  line.id(record.id);
  line.text(kTargetKey, record.target);
  line.word(kConfirmationKey, confirmationName(record.confirmation));
  line.word(kApiMethodKey, record.apiMethod);
  line.text(kApiPathKey, record.apiPath);
  line.number(kApiStatusKey, record.apiStatus);
  line.word(kOutcomeKey, nameOf(kOutcomeNames, record.outcome));
  appendCode(line, record);
  line.word(kErrorKey, faultName(record));
  line.word(kTraceIdKey, record.traceId);
  line.finish();
}

std::string auditLine(const AuditRecord& record, LogFormat format, int httpStatus) {
  std::string line;
  line.reserve(kAuditLineReserve);
  appendAuditLine(line, record, format, httpStatus);
  return line;
}

std::string requestLine(const AuditRecord& record, LogFormat format, int httpStatus) {
  std::string out;
  out.reserve(kAuditLineReserve);
  LineWriter line(out, format);
  appendWhoAndWhat(line, record);
  if (httpStatus != 0) {
    line.number(kStatusKey, httpStatus);
  } else {
    line.bare(kStatusKey, {});
  }
  line.millis(kMsKey, record.taken);
  line.word(kOutcomeKey, nameOf(kOutcomeNames, record.outcome));
  appendCode(line, record);
  line.finish();
  return out;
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
  AuditLog log(settings.format.value_or(LogFormat::Text), toStandardError, fd);
  log.line_.reserve(kAuditLineReserve);
  return log;
}

AuditLog::AuditLog(AuditLog&& other) noexcept
    : format_(other.format_),
      toStandardError_(other.toStandardError_),
      fd_(other.fd_),
      reported_(other.reported_),
      line_(std::move(other.line_)) {
  other.fd_ = -1;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditLog::write(const AuditRecord& record) {
  if (!active()) return;
  // One buffer for every line: a call then costs no allocation for it.
  line_.clear();
  appendAuditLine(line_, record, format_);
  if (toStandardError_) writeAll(STDERR_FILENO, line_);
  toFile(line_);
}

void AuditLog::toFile(std::string_view line) {
  if (fd_ < 0 || writeAll(fd_, line) || reported_) return;
  reported_ = true;
  writeAll(STDERR_FILENO,
           diagnosticLine(std::string(kAuditFileVariable) + ": cannot write the audit line: " + std::strerror(errno)));
}

}  // namespace kelvane
