#include "transport/metrics_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "base/diagnostic.h"
#include "transport/evhttp_listener.h"

namespace kelvane {
namespace {

// A scraper's request is a short GET; anything larger is no scrape.
constexpr ev_ssize_t kMaxHeadBytes = 8 * 1024;
constexpr ev_ssize_t kMaxBodyBytes = 1024;

void answer(evhttp_request* request, int status, const char* reason, std::string_view contentType,
            std::string_view body) {
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", std::string(contentType).c_str());
  evbuffer* buffer = evbuffer_new();
  if (buffer != nullptr) evbuffer_add(buffer, body.data(), body.size());
  evhttp_send_reply(request, status, reason, buffer);
  if (buffer != nullptr) evbuffer_free(buffer);
}

}  // namespace

Result<std::optional<ListenAddress>> readMetricsListen(const EnvLookup& env) {
  const std::string value = env(kMetricsListenVariable);
  if (value.empty()) return std::optional<ListenAddress>();
  const std::string named = std::string(kMetricsListenVariable) + "=" + quoted(value);
  Result<ListenAddress> address = parseListenAddress(value, named);
  if (!address.ok()) return address.status();
  const std::string plain = env(kPlainHTTPVariable);
  if (!plain.empty() && plain != "1") {
    return Status::invalidSetting(std::string(kPlainHTTPVariable) + "=" + quoted(plain) + " is not 1");
  }
  if (!address.value().loopback && plain.empty()) {
    return Status::invalidSetting(named + " is not a loopback address: the metrics ask for no token, so another " +
                                  "address needs " + kPlainHTTPVariable + "=1");
  }
  return std::optional<ListenAddress>(address.value());
}

MetricsServer::MetricsServer(event_base* base, MetricsRegistry& metrics, ReadinessCheck readiness)
    : metrics_(metrics), readiness_(std::move(readiness)), http_(evhttp_new(base)) {}

MetricsServer::~MetricsServer() {
  if (http_ != nullptr) evhttp_free(http_);
}

Status MetricsServer::listen(const ListenAddress& address) {
  if (http_ == nullptr) return Status::invalidSetting("cannot set up the metrics listener");
  // Every method reaches serve(), which answers what it does not serve with
  // 404.
  passEveryMethod(http_);
  evhttp_set_max_headers_size(http_, kMaxHeadBytes);
  evhttp_set_max_body_size(http_, kMaxBodyBytes);
  evhttp_set_timeout(http_, kMetricsConnectionSeconds);
  evhttp_set_gencb(http_, &MetricsServer::onRequest, this);
  bound_ = evhttp_bind_socket_with_handle(http_, address.host.c_str(), address.port);
  if (bound_ == nullptr) {
    return Status::invalidSetting("cannot listen for metrics on " + address.host + ":" + std::to_string(address.port) +
                                  ": " + evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
  }
  return Status::OK();
}

std::uint16_t MetricsServer::port() const {
  return bound_ == nullptr ? 0 : boundPort(evhttp_bound_socket_get_fd(bound_));
}

void MetricsServer::stop() {
  if (bound_ == nullptr) return;
  evhttp_del_accept_socket(http_, bound_);
  bound_ = nullptr;
}

void MetricsServer::onConnectionClosing(evhttp_connection* connection, void* self) {
  auto& waiting = static_cast<MetricsServer*>(self)->waiting_;
  for (auto it = waiting.begin(); it != waiting.end();)
    it = it->second == connection ? waiting.erase(it) : std::next(it);
}

void MetricsServer::onRequest(evhttp_request* request, void* self) {
  static_cast<MetricsServer*>(self)->serve(request);
}

void MetricsServer::serve(evhttp_request* request) {
  const char* uri = evhttp_request_get_uri(request);
  std::string_view path = uri != nullptr ? uri : "";
  path = path.substr(0, path.find('?'));
  const bool get = evhttp_request_get_command(request) == EVHTTP_REQ_GET;
  if (get && path == "/metrics") {
    return answer(request, 200, "OK", kExpositionContentType, metrics_.exposition());
  }
  if (get && path == "/readyz" && readiness_) {
    evhttp_connection* connection = evhttp_request_get_connection(request);
    waiting_[request] = connection;
    if (connection != nullptr) evhttp_connection_set_closecb(connection, &MetricsServer::onConnectionClosing, this);
    return readiness_([this, request](const Readiness& readiness) {
      if (waiting_.erase(request) == 0) return;  // freed with its connection
      answer(request, readiness.ready ? 200 : 503, readiness.ready ? "OK" : "Service Unavailable",
             "text/plain; charset=utf-8", readiness.body);
    });
  }
  answer(request, 404, "Not Found", "text/plain; charset=utf-8", "not found: the metrics are at /metrics\n");
}

}  // namespace kelvane
