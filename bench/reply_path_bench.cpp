// The reply path of the program measured from outside, next to its floors.
//
//   reply_path_bench <kelvane-mcp> <alloc_counter.so> [--runs N] [--cpu C] [--baseline OLD-kelvane-mcp]
//
// A loopback control API stand-in (threads of this process, stand_in.h)
// answers every request at once with a fixed body, except those for the app
// "slow", answered after 50 ms. Each figure is a median over N runs, taken
// from writing a request line to having read the whole reply line:
//   - tools/call with a 4 MiB JSON reply, and its two floors measured the
//     same way: the same body fetched by a minimal in-process HTTP client on
//     a kept-alive connection, and a line of the reply line's length written
//     through a pipe by a child that answers each request line at once;
//   - a small tools/call, against the same two floors for its sizes;
//   - the same small call in 2025-06-18 and in 2026-07-28 form, alternating;
//   - 16 2026-07-28 calls of the slow app written at once, until the 16th
//     reply is read: 10 rounds after a first one that opens the connections;
//   - the small call with the audit line (KELVANE_LOG_FORMAT=json and
//     KELVANE_AUDIT_FILE) and the metrics (KELVANE_METRICS_LISTEN) on,
//     against a process with both off, each of the two alone, the line on
//     standard error alone with the metrics (no file), and a second
//     process with both off (the noise between two alike processes), the
//     processes taking turns: the median and the CPU time per call of each;
//   - the cold start: from spawning the program to its initialize reply, and
//     to its reply to a 2026-07-28 server/discover; with --baseline, an older
//     build's cold start to initialize is timed alternately with these.
// The program runs with a preloaded allocator hook that counts allocations
// of 256 KiB or more, and its peak RSS (VmHWM) is read when idle (after
// initialize and a ping) and after the big calls. --cpu pins everything to one CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in.h"

namespace {

using bench::die;
using bench::writeAll;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBodyBytes = 4 * 1024 * 1024;
// Calls sent at once to the slow app, and the rounds of them timed after
// the first (which also opens the control API connections).
constexpr int kConcurrentCalls = 16;
constexpr int kConcurrentRounds = 10;

// A compact JSON array of deploy records just under kBigBodyBytes, with a
// few strings that need escaping and some non-ASCII text.
std::string bigBody() {
  std::string body = "[";
  for (int i = 0;; ++i) {
    std::string item = R"({"sha":"a)" + std::to_string(1000000 + i) +
                       R"(","time":"2024-05-01T10:00:00Z","live":false,"by":"d\u00e9ploy","message":"deploy )" +
                       std::to_string(i) + (i % 10 == 0 ? R"( <shop> & \"web\"")" : R"( of shop")") +
                       R"(,"steps":[1,2,3]})";
    if (body.size() + item.size() + 2 > kBigBodyBytes) break;
    if (i > 0) body += ',';
    body += item;
  }
  body += "]";
  return body;
}

const std::string kSmallBody = R"([{"name":"shop","status":"running","url":"https://shop.example.com"}])";

// Reads into `buf` until it ends in a line feed.
// The buffer is reused across reads, so its growth is paid once.
void readLine(int fd, std::string& buf) {
  buf.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read reply line");
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.back() == '\n') return;
  }
}

// Reads into `buf` until it holds `count` whole lines.
void readLines(int fd, int count, std::string& buf) {
  buf.clear();
  char chunk[65536];
  long lines = 0;
  while (lines < count) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read reply lines");
    buf.append(chunk, static_cast<std::size_t>(n));
    lines += std::count(chunk, chunk + n, '\n');
  }
}

// A figure timed on failed calls would mean nothing.
void requireSuccesses(const std::string& replies, long count) {
  long found = 0;
  for (std::size_t at = replies.find("\"isError\":false"); at != std::string::npos;
       at = replies.find("\"isError\":false", at + 1)) {
    ++found;
  }
  if (found != count) {
    std::fprintf(stderr, "expected %ld successful tool results, got:\n%s\n", count, replies.c_str());
    std::exit(2);
  }
}

// ---- Figures ----------------------------------------------------------------------

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- The program under test ---------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// `quiet`: its standard error goes to /dev/null.
Child spawn(const char* binary, const std::vector<std::string>& env, bool quiet = false) {
  int toChild[2], fromChild[2];
  // A child spawned later must not hold this one's input open.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
    }
    ::close(toChild[0]), ::close(toChild[1]), ::close(fromChild[0]), ::close(fromChild[1]);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    ::execve(binary, argv, envp.data());
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

void finish(Child& child) {
  ::close(child.in);
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// A child that answers each request line with `line` at once.
Child pipeEcho(const std::string& line) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(toChild[1]), ::close(fromChild[0]);
    std::string request;
    for (;;) {
      request.clear();
      char c = 0;
      while (::read(toChild[0], &c, 1) == 1 && c != '\n') request += c;
      if (c != '\n') _exit(0);
      writeAll(fromChild[1], line);
    }
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

double medianRoundTrip(const Child& child, const std::string& request, int runs, std::string& reply) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    writeAll(child.in, request);
    readLine(child.out, reply);
    times.push_back(millisSince(start));
  }
  return median(times);
}

// The same body fetched by a minimal HTTP/1.1 client on one kept-alive
// connection: request, head, Content-Length bytes.
double medianHTTPFetch(int port, const std::string& path, int runs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  std::vector<double> times;
  char chunk[65536];
  for (int i = 0; i <= runs; ++i) {  // the first fetch warms the buffer
    const Clock::time_point start = Clock::now();
    writeAll(fd, request);
    buf.clear();
    std::size_t headEnd = std::string::npos, total = 0;
    while (headEnd == std::string::npos || buf.size() < total) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) die("read body");
      buf.append(chunk, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = buf.find("Content-Length: ");
        total = headEnd + 4 + std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      }
    }
    if (i > 0) times.push_back(millisSince(start));
  }
  ::close(fd);
  return median(times);
}

std::string toolsCall(int id, std::string_view tool, std::string_view app) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":{"app":")" + std::string(app) + "\"}}}\n";
}

// What every 2026-07-28 request carries in params.
const std::string kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

std::string modernToolsCall(int id, std::string_view tool, std::string_view app) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":{"app":")" + std::string(app) + "\"}," + kModernMeta + "}}\n";
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                                "\n";
const std::string kDiscover = R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{)" + kModernMeta + "}}\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":"idle","method":"ping"})"
                          "\n";

struct EraMedians {
  double legacy = 0;
  double modern = 0;
};

// The same small call in both eras, in pairs whose order alternates, so
// that neither era always follows the other.
EraMedians medianEraRoundTrips(const Child& child, int runs, int& id, std::string& reply) {
  std::vector<double> legacy, modern;
  for (int i = 0; i < runs; ++i) {
    for (const bool isModern : {i % 2 == 1, i % 2 == 0}) {
      const std::string request = isModern ? modernToolsCall(id, "list_apps", "x") : toolsCall(id, "list_apps", "x");
      ++id;
      const Clock::time_point start = Clock::now();
      writeAll(child.in, request);
      readLine(child.out, reply);
      (isModern ? modern : legacy).push_back(millisSince(start));
      requireSuccesses(reply, 1);
    }
  }
  return {median(legacy), median(modern)};
}

// Per round, kConcurrentCalls modern calls of the slow app written at once,
// timed until the last reply is read.
std::vector<double> concurrentRounds(const Child& child, int rounds, int& id, std::string& replies) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    std::string batch;
    for (int i = 0; i < kConcurrentCalls; ++i) batch += modernToolsCall(id++, "list_deploys", "slow");
    const Clock::time_point start = Clock::now();
    writeAll(child.in, batch);
    readLines(child.out, kConcurrentCalls, replies);
    times.push_back(millisSince(start));
    requireSuccesses(replies, kConcurrentCalls);
  }
  return times;
}

// The CPU time of a process's main thread (the program has no other), in
// seconds: from schedstat's nanoseconds, or utime + stime in clock ticks
// where the kernel keeps no schedstat (hence many calls per figure).
double cpuSeconds(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  if (schedstat >> nanoseconds && nanoseconds > 0) return nanoseconds / 1e9;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) die("bind");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct CallCost {
  double medianMillis = 0;
  double cpuMicrosPerCall = 0;
};

// The small call through each of `children` in turn, `runs` times each.
std::vector<CallCost> takingTurns(const std::vector<Child>& children, int runs, int& id, std::string& reply) {
  std::vector<std::vector<double>> times(children.size());
  std::vector<double> cpu(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) cpu[i] = -cpuSeconds(children[i].pid);
  for (int run = 0; run < runs; ++run) {
    // Each run starts with the next child, so that none always goes first.
    for (std::size_t turn = 0; turn < children.size(); ++turn) {
      const std::size_t i = (run + turn) % children.size();
      const Clock::time_point start = Clock::now();
      writeAll(children[i].in, toolsCall(id++, "list_apps", "x"));
      readLine(children[i].out, reply);
      times[i].push_back(millisSince(start));
      requireSuccesses(reply, 1);
    }
  }
  std::vector<CallCost> costs;
  for (std::size_t i = 0; i < children.size(); ++i) {
    costs.push_back({median(times[i]), (cpu[i] + cpuSeconds(children[i].pid)) * 1e6 / runs});
  }
  return costs;
}

// From spawning `binary` to having read its reply to `request`.
double coldStart(const char* binary, const std::string& apiURL, const std::string& request, std::string& reply) {
  const Clock::time_point start = Clock::now();
  Child cold = spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench"});
  writeAll(cold.in, request);
  readLine(cold.out, reply);
  const double millis = millisSince(start);
  finish(cold);
  if (reply.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "%s answered %s with %s", binary, request.c_str(), reply.c_str());
    std::exit(2);
  }
  return millis;
}

unsigned long readCounter(const unsigned long* counter) {
  return reinterpret_cast<const std::atomic<unsigned long>*>(counter)->load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <kelvane-mcp> <alloc_counter.so> [--runs N] [--cpu C] [--baseline OLD]\n", argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const std::string preload = argv[2];
  int runs = 30;
  const char* baseline = nullptr;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
    if (std::strcmp(argv[i], "--cpu") == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(std::atoi(argv[i + 1]), &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::string big = bigBody();
  bench::StandIn api(kSmallBody, big);
  const std::string apiURL = "KELVANE_API_URL=http://127.0.0.1:" + std::to_string(api.port());

  char counterPath[] = "/tmp/kelvane-bench-allocs-XXXXXX";
  const int counterFd = ::mkstemp(counterPath);
  if (counterFd < 0 || ::ftruncate(counterFd, sizeof(unsigned long)) != 0) die("counter file");
  auto* counter = static_cast<unsigned long*>(
      ::mmap(nullptr, sizeof(unsigned long), PROT_READ | PROT_WRITE, MAP_SHARED, counterFd, 0));
  ::close(counterFd);

  Child mcp = spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench", "LD_PRELOAD=" + preload,
                             std::string("KELVANE_BENCH_ALLOC_FILE=") + counterPath});
  std::string reply;
  reply.reserve(16 * 1024 * 1024);
  writeAll(mcp.in, kInitialize);
  readLine(mcp.out, reply);
  // The answer to a ping shows that the process has finished what follows
  // its first reply and waits for input: that is the idle process.
  writeAll(mcp.in, kPing);
  readLine(mcp.out, reply);
  const long idleKib = peakRssKib(mcp.pid);

  int id = 1;
  writeAll(mcp.in, toolsCall(id++, "list_apps", "x"));
  readLine(mcp.out, reply);
  const long clientReadyKib = peakRssKib(mcp.pid);
  writeAll(mcp.in, toolsCall(id++, "list_deploys", "big"));
  readLine(mcp.out, reply);
  const std::size_t bigLineBytes = reply.size();
  const long firstBigKib = peakRssKib(mcp.pid);
  const unsigned long beforeSecond = readCounter(counter);
  writeAll(mcp.in, toolsCall(id++, "list_deploys", "big"));
  readLine(mcp.out, reply);
  const unsigned long warmLargeAllocs = readCounter(counter) - beforeSecond;

  const double bigCall = medianRoundTrip(mcp, toolsCall(id, "list_deploys", "big"), runs, reply);
  const long peakKib = peakRssKib(mcp.pid);
  const double smallCall = medianRoundTrip(mcp, toolsCall(id, "list_apps", "x"), runs * 10, reply);
  const std::size_t smallLineBytes = reply.size();
  const EraMedians eras = medianEraRoundTrips(mcp, runs * 10, id, reply);
  const double firstConcurrent = concurrentRounds(mcp, 1, id, reply).front();
  std::vector<double> concurrent = concurrentRounds(mcp, kConcurrentRounds, id, reply);
  finish(mcp);

  const double bigFetch = medianHTTPFetch(api.port(), "/api/apps/big/deploys", runs);
  const double smallFetch = medianHTTPFetch(api.port(), "/api/apps", runs * 10);
  Child echo = pipeEcho(std::string(bigLineBytes - 1, 'x') + "\n");
  const double bigPipe = medianRoundTrip(echo, "go\n", runs, reply);
  finish(echo);
  echo = pipeEcho(std::string(smallLineBytes - 1, 'x') + "\n");
  const double smallPipe = medianRoundTrip(echo, "go\n", runs * 10, reply);
  finish(echo);

  char auditPath[] = "/tmp/kelvane-bench-audit-XXXXXX";
  const int auditFd = ::mkstemp(auditPath);
  if (auditFd < 0) die("audit file");
  ::close(auditFd);
  const std::string auditFile = std::string("KELVANE_AUDIT_FILE=") + auditPath;
  const std::string metricsListen = "KELVANE_METRICS_LISTEN=127.0.0.1:" + std::to_string(freePort());
  const std::string metricsOnlyListen = "KELVANE_METRICS_LISTEN=127.0.0.1:" + std::to_string(freePort());
  const std::string metricsStderrListen = "KELVANE_METRICS_LISTEN=127.0.0.1:" + std::to_string(freePort());
  // Both off, both on, each alone, and both off again.
  std::vector<Child> pair = {
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench"}, true),
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench", "KELVANE_LOG_FORMAT=json", auditFile, metricsListen}, true),
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench", "KELVANE_LOG_FORMAT=json", auditFile}, true),
      // The line on standard error alone, without the file's second write.
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench", "KELVANE_LOG_FORMAT=json", metricsStderrListen}, true),
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench", metricsOnlyListen}, true),
      // A second process with both off: how far two alike processes differ.
      spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench"}, true),
  };
  for (Child& child : pair) {
    writeAll(child.in, toolsCall(id++, "list_apps", "x"));  // the client set up
    readLine(child.out, reply);
  }
  const int turns = runs * 1000;
  const std::vector<CallCost> observed = takingTurns(pair, turns, id, reply);
  for (Child& child : pair) finish(child);
  ::unlink(auditPath);

  std::vector<double> starts, discoverStarts, baselineStarts;
  for (int i = 0; i < runs; ++i) {
    starts.push_back(coldStart(binary, apiURL, kInitialize, reply));
    discoverStarts.push_back(coldStart(binary, apiURL, kDiscover, reply));
    if (baseline != nullptr) baselineStarts.push_back(coldStart(baseline, apiURL, kInitialize, reply));
  }
  ::unlink(counterPath);

  std::printf("reply path of %s (medians of %d runs; small: %d runs)\n", binary, runs, runs * 10);
  std::printf("4 MiB JSON reply (%zu body bytes, %zu line bytes):\n", big.size(), bigLineBytes);
  std::printf("  tools/call request to reply line   %8.2f ms\n", bigCall);
  std::printf("  floor: in-process HTTP fetch       %8.2f ms\n", bigFetch);
  std::printf("  floor: line through a pipe         %8.2f ms\n", bigPipe);
  std::printf("  ratio to the sum of the floors     %8.2f  (target <= 4)\n", bigCall / (bigFetch + bigPipe));
  std::printf("small reply (%zu body bytes, %zu line bytes):\n", kSmallBody.size(), smallLineBytes);
  std::printf("  tools/call request to reply line   %8.3f ms\n", smallCall);
  std::printf("  floor: in-process HTTP fetch       %8.3f ms\n", smallFetch);
  std::printf("  floor: line through a pipe         %8.3f ms\n", smallPipe);
  std::printf("  ratio to the sum of the floors     %8.2f\n", smallCall / (smallFetch + smallPipe));
  std::printf("peak RSS: idle %ld KiB, after a small call %ld KiB, after one big call %ld KiB, after all %ld KiB\n",
              idleKib, clientReadyKib, firstBigKib, peakKib);
  std::printf("  growth with 4 MiB replies over the idle process   +%.1f MiB (target <= 12)\n",
              static_cast<double>(peakKib - idleKib) / 1024);
  std::printf("  of which after the client is set up by a small call +%.1f MiB\n",
              static_cast<double>(peakKib - clientReadyKib) / 1024);
  std::printf("allocations >= 256 KiB during the second (warm) big call: %lu (target 0)\n", warmLargeAllocs);
  std::printf("the small call in both eras, alternating (medians of %d runs each):\n", runs * 10);
  std::printf("  2025-06-18 tools/call                %8.3f ms\n", eras.legacy);
  std::printf("  2026-07-28 tools/call                %8.3f ms\n", eras.modern);
  std::printf("  ratio 2026-07-28 / 2025-06-18        %8.3f  (target <= 1.05)\n", eras.modern / eras.legacy);
  std::printf("%d 2026-07-28 calls written at once, each answered after %lld ms, to the last reply:\n",
              kConcurrentCalls, static_cast<long long>(bench::kSlowReplyDelay.count()));
  std::printf("  first round (opens the connections)  %8.2f ms\n", firstConcurrent);
  std::printf("  median of %d rounds                  %8.2f ms  (target <= 75; one after another: %lld)\n",
              kConcurrentRounds, median(concurrent),
              static_cast<long long>(kConcurrentCalls * bench::kSlowReplyDelay.count()));
  std::printf("  max of %d rounds                     %8.2f ms\n", kConcurrentRounds,
              *std::max_element(concurrent.begin(), concurrent.end()));
  std::printf("the small call, audit line and metrics on against both off, taking turns (%d runs each):\n", turns);
  const char* const rows[] = {"both off",           "audit line (json, file) and metrics",
                              "  audit line alone", "audit line (json, standard error) and metrics",
                              "  metrics alone",    "both off, a second process"};
  for (std::size_t i = 0; i < observed.size(); ++i) {
    std::printf("  %-46s %8.3f ms  %6.1f us CPU per call  (ratios %.3f, %.3f)\n", rows[i], observed[i].medianMillis,
                observed[i].cpuMicrosPerCall, observed[i].medianMillis / observed[0].medianMillis,
                observed[i].cpuMicrosPerCall / observed[0].cpuMicrosPerCall);
  }
  std::printf("  target: both on within 1.05 of both off\n");
  std::printf("cold start to the initialize reply     %8.2f ms\n", median(starts));
  std::printf("cold start to the server/discover reply %7.2f ms\n", median(discoverStarts));
  if (baseline != nullptr) {
    const double old = median(baselineStarts);
    std::printf("baseline %s, cold start to the initialize reply %.2f ms\n", baseline, old);
    std::printf("  ratio to it: initialize %.3f, server/discover %.3f  (target <= 1.10)\n", median(starts) / old,
                median(discoverStarts) / old);
  }
  return 0;
}
