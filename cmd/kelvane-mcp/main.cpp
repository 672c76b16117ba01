// kelvane-mcp: an MCP server over stdio for the kelvane control API.
#include <unistd.h>

#include "frontend.h"

int main() {
  kelvane::init();
  return kelvane::runServer(STDIN_FILENO, STDOUT_FILENO);
}
