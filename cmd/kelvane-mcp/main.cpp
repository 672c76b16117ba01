// kelvane-mcp: an MCP server over stdio for the kelvane control API.
#include <unistd.h>

#include "catalogue.h"
#include "cli.h"
#include "config.h"
#include "frontend.h"
#include "tool_access.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = kelvane::answerCommandLine(argc, argv)) return *status;
  const kelvane::Config config = kelvane::readConfig(kelvane::processEnv);
  const kelvane::ToolAccessSettings access = kelvane::readToolAccess(kelvane::processEnv);
  kelvane::buildCatalogue();
  return kelvane::runServer(config, access, STDIN_FILENO, STDOUT_FILENO);
}
