#include "app/settings.h"

#include <optional>
#include <utility>

#include "base/diagnostic.h"
#include "protocol/call_scheduler.h"
#include "transport/metrics_server.h"

namespace kelvane {

Result<StartSettings> readStartSettings(const EnvLookup& env, const std::function<bool(const char*)>& isSet) {
  StartSettings settings;
  settings.config = readConfig(env);
  if (settings.config.apiToken.empty()) {
    return Status::invalidSetting("KELVANE_API_TOKEN is required (kelvane api-token on the control node)");
  }
  Result<ToolAccess> access = readToolAccess(env);
  if (!access.ok()) return access.status();
  settings.access = std::move(access.value());
  Result<std::size_t> maxCalls =
      readMaxCalls(isSet(kMaxCallsVariable) ? std::optional<std::string>(env(kMaxCallsVariable)) : std::nullopt);
  if (!maxCalls.ok()) return maxCalls.status();
  settings.maxCalls = maxCalls.value();
  Result<ConfirmSettings> confirm = readConfirmSettings(env);
  if (!confirm.ok()) return confirm.status();
  settings.confirm = std::move(confirm.value());
  Result<LegacyHints> hints = readLegacyHints(env);
  if (!hints.ok()) return hints.status();
  settings.legacyHints = hints.value();
  Result<ReplyFormat> replies = readReplyFormat(env);
  if (!replies.ok()) return replies.status();
  settings.replies = replies.value();
  Result<std::optional<ListenAddress>> metricsListen = readMetricsListen(env);
  if (!metricsListen.ok()) return metricsListen.status();
  settings.metricsListen = metricsListen.value();
  Result<AuditSettings> audit = readAuditSettings(env);
  if (!audit.ok()) return audit.status();
  settings.audit = std::move(audit.value());
  return settings;
}

std::string startupLine(const Status& failure) { return diagnosticLine(failure.message()); }

}  // namespace kelvane
