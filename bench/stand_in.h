// What the benchmarks share: a loopback control API stand-in that answers
// every request with a fixed body (at once, or after a delay for one app),
// and the few blocking I/O helpers around it. Header-only: each benchmark
// is one source file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// Requests for this app's paths ("/api/apps/slow/...") are answered after
// kSlowReplyDelay; every other request at once.
inline constexpr std::string_view kSlowAppPath = " /api/apps/slow/";
inline constexpr std::chrono::milliseconds kSlowReplyDelay{50};
// Requests for this app's paths get the big body.
inline constexpr std::string_view kBigAppPath = " /api/apps/big/";

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Serves each accepted connection on a thread of its own, so that delayed
// answers on different connections overlap. Lives as long as the process.
class StandIn {
 public:
  explicit StandIn(const std::string& smallBody, const std::string& bigBody = "")
      : small_(httpReply(smallBody)), big_(httpReply(bigBody)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::listen(listener_, 128) != 0) die("listen");
    std::thread([this] { acceptLoop(); }).detach();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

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
        const std::string_view head(pending.data(), end);
        const bool big = head.find(kBigAppPath) != std::string_view::npos;
        if (head.find(kSlowAppPath) != std::string_view::npos) std::this_thread::sleep_for(kSlowReplyDelay);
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

  std::string small_, big_;
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace bench
