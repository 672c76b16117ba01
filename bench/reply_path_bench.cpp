// The reply path of the program measured from outside, next to its floors.
//
//   reply_path_bench <kelvane-mcp> <alloc_counter.so> [--runs N] [--cpu C]
//
// A loopback control API stand-in (threads of this process) answers every
// request at once with a fixed body. Each figure is a median over N runs,
// taken from writing a request line to having read the whole reply line:
//   - tools/call with a 4 MiB JSON reply, and its two floors measured the
//     same way: the same body fetched by a minimal in-process HTTP client on
//     a kept-alive connection, and a line of the reply line's length written
//     through a pipe by a child that answers each request line at once;
//   - a small tools/call, against the same two floors for its sizes;
//   - the cold start: from spawning the program to its initialize reply.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBodyBytes = 4 * 1024 * 1024;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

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

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads into `buf` until it ends in `terminator` or holds `want` bytes.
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

// ---- The control API stand-in ---------------------------------------------------

class StandIn {
 public:
  StandIn(std::string big, std::string small) : big_(httpReply(big)), small_(httpReply(small)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::listen(listener_, 16) != 0) die("listen");
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      std::thread([this, conn] { serve(conn); }).detach();
    }
  }
  // Requests carry no body here; the path picks the reply.
  void serve(int conn) {
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char chunk[8192];
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool big = pending.compare(0, end, "GET /api/apps/big/") == 0 ||
                         pending.find(" /api/apps/big/") < end;
        pending.erase(0, end + 4);
        writeAll(conn, big ? big_ : small_);
        continue;
      }
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(conn);
  }

  std::string big_, small_;
  int listener_ = -1;
  int port_ = 0;
};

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

Child spawn(const char* binary, const std::vector<std::string>& env) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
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

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":"idle","method":"ping"})" "\n";

unsigned long readCounter(const unsigned long* counter) {
  return reinterpret_cast<const std::atomic<unsigned long>*>(counter)->load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <kelvane-mcp> <alloc_counter.so> [--runs N] [--cpu C]\n", argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const std::string preload = argv[2];
  int runs = 30;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cpu") == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(std::atoi(argv[i + 1]), &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  const std::string big = bigBody();
  StandIn api(big, kSmallBody);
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
  finish(mcp);

  const double bigFetch = medianHTTPFetch(api.port(), "/api/apps/big/deploys", runs);
  const double smallFetch = medianHTTPFetch(api.port(), "/api/apps", runs * 10);
  Child echo = pipeEcho(std::string(bigLineBytes - 1, 'x') + "\n");
  const double bigPipe = medianRoundTrip(echo, "go\n", runs, reply);
  finish(echo);
  echo = pipeEcho(std::string(smallLineBytes - 1, 'x') + "\n");
  const double smallPipe = medianRoundTrip(echo, "go\n", runs * 10, reply);
  finish(echo);

  std::vector<double> starts;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    Child cold = spawn(binary, {apiURL, "KELVANE_API_TOKEN=bench"});
    writeAll(cold.in, kInitialize);
    readLine(cold.out, reply);
    starts.push_back(millisSince(start));
    finish(cold);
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
  std::printf("cold start to the initialize reply     %8.2f ms\n", median(starts));
  return 0;
}
