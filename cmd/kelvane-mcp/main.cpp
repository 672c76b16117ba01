// kelvane-mcp: an MCP server over stdio for the kelvane control API.
#include <unistd.h>

#include "catalogue.h"
#include "config.h"
#include "frontend.h"

int main() {
  const kelvane::Config config = kelvane::readConfig(kelvane::processEnv);
  kelvane::buildCatalogue();
  return kelvane::runServer(config, STDIN_FILENO, STDOUT_FILENO);
}
