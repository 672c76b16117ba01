// Everything the program reads from its environment at start, checked
// before anything is served. Each reader says what is wrong in a Status;
// the one line on standard error that stops the program is made here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "client/config.h"
#include "protocol/audit.h"
#include "protocol/caller.h"
#include "protocol/confirm_settings.h"
#include "protocol/reply.h"
#include "protocol/tool_access.h"
#include "transport/http_settings.h"

namespace kelvane {

struct StartSettings {
  Config config;
  ToolAccess access;
  std::size_t maxCalls = 0;
  ConfirmSettings confirm;
  LegacyHints legacyHints = LegacyHints::Off;  // on stdio; HTTP always adds them
  ReplyFormat replies;
  std::optional<ListenAddress> metricsListen;  // KELVANE_METRICS_LISTEN; nullopt: no metrics listener
  AuditSettings audit;                         // KELVANE_LOG_FORMAT, KELVANE_AUDIT_FILE
};

// Reads the settings through `env`; `isSet` tells an empty value from an
// unset one where that matters. The first that stops the program, in the
// order of the fields above (a missing token first), is the failure.
Result<StartSettings> readStartSettings(const EnvLookup& env, const std::function<bool(const char*)>& isSet);

// The line for standard error of a failure that stops the program at start:
// "kelvane-mcp: " and the message.
std::string startupLine(const Status& failure);

}  // namespace kelvane
