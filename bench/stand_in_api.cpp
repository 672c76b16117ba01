// The benchmarks' control API stand-in as a program of its own, for the
// scripts (http_bench.py): prints its loopback port on a line, then answers
// every request at once with a small JSON array (those for the app "slow"
// after 50 ms) until its standard input ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "stand_in.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const bench::StandIn api(R"([{"name":"shop","status":"running","url":"https://shop.example.com"}])");
  std::printf("%d\n", api.port());
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
