#include "connection_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kelvane {

namespace {

// What is read away from a connection that is being cut; the rest is dropped
// with it.
constexpr int kRetireDrainReads = 16;
constexpr std::size_t kRetireDrainBytes = 4096;

// Data, an end of stream or an error: anything but "nothing yet".
bool heldBytes(curl_socket_t fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The stray bytes are read away first (a bounded amount): a peek must see
// the end of the stream, not them.
void retire(curl_socket_t fd) {
  std::array<char, kRetireDrainBytes> sink{};
  for (int reads = 0; reads < kRetireDrainReads; ++reads) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool SendGuard::admit(long connects) {
  const bool onNew = connects > connectsAtLastSend;
  if (sends > 0 && !(mayResend && sends == 1 && lastOnReused && onNew)) {
    refused = true;
    return false;
  }
  ++sends;
  lastOnReused = !onNew;
  connectsAtLastSend = connects;
  return true;
}

bool isConnectedTCP(curl_socket_t fd) {
  int domain = 0;
  socklen_t domainSize = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainSize) != 0) return false;
  if (domain != AF_INET && domain != AF_INET6) return false;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
}

ConnectionSockets::Entry* ConnectionSockets::find(curl_socket_t fd) {
  auto* it = std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
  return it == entries_.end() ? nullptr : &*it;
}

void ConnectionSockets::opened(curl_socket_t fd) {
  Entry* slot = find(fd);
  if (slot == nullptr) slot = find(CURL_SOCKET_BAD);
  // A new socket is busy: the transfer that opened it is connecting.
  if (slot != nullptr) *slot = Entry{fd, false, true};
}

void ConnectionSockets::closed(curl_socket_t fd) {
  if (Entry* slot = find(fd)) *slot = Entry{};
}

void ConnectionSockets::watched(curl_socket_t fd, bool busy) {
  if (Entry* slot = find(fd)) slot->busy = busy;
}

void ConnectionSockets::markMultiplexed(curl_socket_t fd) {
  if (Entry* slot = find(fd)) slot->multiplexed = true;
}

void ConnectionSockets::retireStale() {
  for (Entry& entry : entries_) {
    if (entry.fd == CURL_SOCKET_BAD || entry.multiplexed || entry.busy) continue;
    if (heldBytes(entry.fd) && isConnectedTCP(entry.fd)) retire(entry.fd);
  }
}

}  // namespace kelvane
