// The Streamable HTTP transport: one endpoint, /mcp, that serves many
// clients of both protocol eras on the one event loop, without sessions, so
// that any number of copies can stand behind a load balancer.
#pragma once

#include <event2/event.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "transport/http_connection.h"
#include "transport/http_settings.h"

namespace kelvane {

// How many connections are open at once (more wait in the listen queue).
inline constexpr std::size_t kMaxOpenConnections = 1024;

class AuditLog;
class Authenticator;
class Dispatcher;
class ReadinessProbe;
class ServerMetrics;
class HTTPServer;

struct TLSContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TLSContext = std::unique_ptr<SSL_CTX, TLSContextDeleter>;

// The server's TLS context from the PEM files (TLS 1.2 at least).
Result<TLSContext> loadTLS(const HTTPSettings& settings);

// The endpoint on a loop: what runHTTPServer runs, and what the fuzzer and
// tests drive on a loopback port of their own.
class HTTPEndpoint {
 public:
  // Everything handed in must outlive the endpoint. `tls`: null for plain
  // HTTP. `audit`: the log format and the audit file; null: text, no file.
  HTTPEndpoint(event_base* base, const HTTPSettings& settings, Authenticator& authenticator, Dispatcher& dispatcher,
               SSL_CTX* tls, ServerMetrics* metrics = nullptr, ReadinessProbe* readiness = nullptr,
               AuditLog* audit = nullptr);
  ~HTTPEndpoint();
  HTTPEndpoint(const HTTPEndpoint&) = delete;
  HTTPEndpoint& operator=(const HTTPEndpoint&) = delete;

  // Binds the address (port 0: any free one) and handles SIGTERM and SIGINT
  // when `stopSignals`.
  Status listen(const ListenAddress& address, bool stopSignals = true);
  // The port bound first.
  std::uint16_t port() const;
  // Stops accepting and ends the loop once every call in flight is answered.
  void stop();
  // 0, or 128 + the number of the second stop signal that ended the loop
  // at once.
  int exitStatus() const;
  // Client connections open now.
  std::size_t openConnections() const;

 private:
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace kelvane
