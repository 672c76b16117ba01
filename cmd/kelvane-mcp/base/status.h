// Failures as values: what went wrong (a kind) and the text that tells the
// user, passed across unit boundaries instead of exceptions, sentinel
// strings or flags with out-parameters.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kelvane {

class Status {
 public:
  enum class Kind {
    Ok,
    UnknownTool,      // a tools/call named no tool; nothing was sent
    RefusedArgument,  // an argument would have changed the request's path; nothing was sent
    URLError,         // a URL did not parse
    ClientError,      // no final response arrived
    ReadError,        // the response head arrived, its body did not
    EncodingError,    // a request body could not be written
    InvalidSetting,   // a start-up setting was not understood
  };

  // What kind of fault stopped an exchange with the control API, for the
  // audit line; the message stays what the user reads.
  enum class Fault {
    None,
    Timeout,     // a time limit struck
    Connection,  // no connection, or it broke before the answer was whole
    TLS,         // the TLS handshake or session failed
    Protocol,    // the answer broke HTTP (a bad head, a cut stream)
    Redirect,    // a redirect could not be followed
    Request,     // the request could not be sent as made (scheme, token, host)
    URL,         // the request's URL did not parse
    Other,
  };

  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status unknownTool(std::string message) { return {Kind::UnknownTool, std::move(message)}; }
  static Status refusedArgument(std::string message) { return {Kind::RefusedArgument, std::move(message)}; }
  static Status urlError(std::string message) { return {Kind::URLError, std::move(message), Fault::URL}; }
  static Status clientError(std::string message, Fault fault = Fault::Other) {
    return {Kind::ClientError, std::move(message), fault};
  }
  static Status readError(std::string message, Fault fault = Fault::Other) {
    return {Kind::ReadError, std::move(message), fault};
  }
  static Status encodingError(std::string message) { return {Kind::EncodingError, std::move(message)}; }
  static Status invalidSetting(std::string message) { return {Kind::InvalidSetting, std::move(message)}; }

  bool ok() const { return kind_ == Kind::Ok; }
  Kind kind() const { return kind_; }
  // The text shown to the user; empty on success.
  const std::string& message() const { return message_; }
  // None unless a URL, client or read error says more.
  Fault fault() const { return fault_; }

 private:
  Status(Kind kind, std::string message, Fault fault = Fault::None)
      : kind_(kind), message_(std::move(message)), fault_(fault) {}

  Kind kind_ = Kind::Ok;
  std::string message_;
  Fault fault_ = Fault::None;
};

// A value, or the Status that explains why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit, like a return value
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: callers return a failure directly

  bool ok() const { return value_.has_value(); }
  // Only when ok().
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  // OK when a value is held.
  const Status& status() const { return status_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace kelvane
