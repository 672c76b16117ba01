// kelvane-mcp: an MCP server over stdio for the kelvane control API.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "call_scheduler.h"
#include "catalogue.h"
#include "cli.h"
#include "config.h"
#include "stdio_transport.h"
#include "tool_access.h"

namespace {

std::optional<std::string> setVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = kelvane::answerCommandLine(argc, argv)) return *status;
  const kelvane::Config config = kelvane::readConfig(kelvane::processEnv);
  const kelvane::ToolAccessSettings access = kelvane::readToolAccess(kelvane::processEnv);
  const kelvane::MaxCallsSetting maxCalls = kelvane::readMaxCalls(setVariable(kelvane::kMaxCallsVariable));
  kelvane::buildCatalogue();
  return kelvane::runServer(config, access, maxCalls, STDIN_FILENO, STDOUT_FILENO);
}
