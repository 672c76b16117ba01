#include "protocol/caller.h"

#include <utility>

#include "base/diagnostic.h"
#include "protocol/catalogue.h"
#include "protocol/modern.h"
#include "protocol/tools.h"
#include "version.h"

namespace kelvane {

namespace {

std::string initializeResult(LegacyHints hints) {
  JSONObject capabilities;
  capabilities["tools"] = JSONValue::object();
  JSONObject serverInfo;
  serverInfo["name"] = JSONValue::text(std::string(kProgramName));
  serverInfo["version"] = JSONValue::text(std::string(kVersion));
  JSONObject result;
  result["capabilities"] = JSONValue::object(std::move(capabilities));
  if (hints == LegacyHints::On) result["instructions"] = JSONValue::text(std::string(kInstructions));
  result["protocolVersion"] = JSONValue::text("2025-06-18");
  result["serverInfo"] = JSONValue::object(std::move(serverInfo));
  return toJSON(JSONValue::object(std::move(result)));
}

}  // namespace

Result<LegacyHints> readLegacyHints(const EnvLookup& env) {
  const std::string value = env(kToolHintsVariable);
  if (value.empty() || value == "0") return LegacyHints::Off;
  if (value == "1") return LegacyHints::On;
  return Status::invalidSetting(std::string(kToolHintsVariable) + "=" + quoted(value) + " is not 0 or 1");
}

ToolView makeToolView(const ToolAccess& access, std::string_view cacheScope, LegacyHints hints) {
  auto listed = [&access](std::string_view name) { return access.publishes(name); };
  ToolView view;
  view.access = access;
  view.initialize = initializeResult(hints);
  // With hints, a 2025-06-18 entry is the 2026-07-28 one: both revisions
  // define title and annotations alike.
  view.legacyList = toolsListResult(hints == LegacyHints::On ? serializedModernTools(listed) : serializedTools(listed));
  view.modernList = modernToolsListResult(serializedModernTools(listed), cacheScope);
  view.discover = discoverResult();
  return view;
}

std::optional<Right> rightNeeded(std::string_view tool) {
  const ToolRow* row = findTool(tool);
  if (row == nullptr) return std::nullopt;
  if (onlyReads(*row)) return Right::Read;
  return row->destructive ? Right::Admin : Right::Write;
}

}  // namespace kelvane
