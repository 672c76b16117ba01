// Who sent an HTTP request: an Authenticator turns a request head into the
// Caller that the dispatcher serves, or into the refusal that answers it.
#pragma once

#include <functional>
#include <variant>
#include <vector>

#include "protocol/caller.h"
#include "protocol/tool_access.h"
#include "transport/http_checks.h"
#include "transport/http_settings.h"

namespace kelvane {

using Admission = std::variant<Caller, HTTPRefusal>;
using AdmissionDone = std::function<void(Admission)>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Decides who sent `head`. `done` may run before admit() returns, or
  // later from the loop (a key to fetch first); `head` is valid only until
  // admit() returns or calls `done`, whichever comes first, so an answer
  // that comes later keeps what it needs.
  virtual void admit(const RequestHead& head, AdmissionDone done) = 0;
};

// The clients file: a presented token whose hash is a client's is that
// client, served the tools the process settings narrowed by its own allow.
class StaticTokens final : public Authenticator {
 public:
  // `clients` must outlive this.
  StaticTokens(const std::vector<HTTPClient>& clients, const ToolAccess& process);

  // Answers before it returns.
  void admit(const RequestHead& head, AdmissionDone done) override;

  // The client whose token `token` is, or nullopt.
  std::optional<Caller> callerFor(std::string_view token) const;

 private:
  const std::vector<HTTPClient>& clients_;
  std::vector<ToolView> views_;  // one per client, in the file's order
};

}  // namespace kelvane
