// kelvane-mcp: an MCP server over stdio for the kelvane control API.
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "catalogue.h"
#include "cli.h"
#include "config.h"
#include "stdio_transport.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = kelvane::answerCommandLine(argc, argv)) return *status;
  const kelvane::StartSettings settings =
      kelvane::readStartSettings(kelvane::processEnv, [](const char* name) { return std::getenv(name) != nullptr; });
  kelvane::buildCatalogue();
  return kelvane::runServer(settings, STDIN_FILENO, STDOUT_FILENO);
}
