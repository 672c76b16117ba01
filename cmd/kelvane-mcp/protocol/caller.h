// Who is asking: the one value a transport hands the dispatcher with every
// message, and the view of the tools it is served.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/config.h"
#include "protocol/tool_access.h"

namespace kelvane {

// What one view of the tools serves, made once at start: the access that
// decides calls, and the prepared results of both eras that list them.
struct ToolView {
  ToolAccess access;
  std::string initialize;  // the 2025-06-18 initialize result
  std::string legacyList;
  std::string modernList;
  std::string discover;
};

// What the view adds for 2025-06-18 clients: nothing (the revision's bytes
// as they always were), or the title and annotations of each tool and the
// instructions that 2026-07-28 clients get, which proxies and connector
// directories read in both eras.
enum class LegacyHints { Off, On };

inline constexpr const char* kToolHintsVariable = "KELVANE_TOOL_HINTS";

// KELVANE_TOOL_HINTS: unset, "" or "0" is Off, "1" is On; anything else
// stops the program.
Result<LegacyHints> readLegacyHints(const EnvLookup& env);

// `cacheScope`: "public" when every caller of the process sees this list.
ToolView makeToolView(const ToolAccess& access, std::string_view cacheScope = "public",
                      LegacyHints hints = LegacyHints::Off);

// The three levels of rights over the tools, each implying the ones before
// it: a tool that sends GET needs Read, one that is destructive Admin, any
// other Write.
enum class Right { Read, Write, Admin };
inline constexpr std::size_t kRights = 3;

// The right a call of `tool` needs; nullopt for an unknown name.
std::optional<Right> rightNeeded(std::string_view tool);

// What an access token's scopes reach.
struct ScopeGrant {
  std::optional<Right> highest;  // nullopt: none of the three scopes
  std::string held;              // the token's own scopes of the three, space-separated
};

struct Caller {
  std::string name;   // for the log: "stdio", or the HTTP client's name
  std::string place;  // where the request states it is issued are bound
  const ToolView* tools = nullptr;
  // The transport can carry the server's own request to a 2025-06-18
  // client (stdio can; stateless HTTP cannot).
  bool canAskLegacy = false;
  // nullopt: calls are limited by the tools alone (stdio, static tokens).
  std::optional<ScopeGrant> grant = std::nullopt;
  // Who an OAuth token named; empty for every other caller.
  std::string issuer = {};
  std::string subject = {};
};

}  // namespace kelvane
