#include "transport/http_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "loop/delete_soon.h"
#include "loop/event_loop.h"
#include "protocol/dispatch.h"
#include "protocol/readiness.h"
#include "protocol/server_metrics.h"
#include "transport/discovery.h"
#include "transport/evhttp_listener.h"
#include "transport/http_auth.h"
#include "transport/http_checks.h"
#include "transport/http_connection.h"
#include "transport/http_exchange.h"
#include "transport/http_settings.h"
#include "transport/oauth_authenticator.h"
#include "transport/stdio.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 511;
// How long a stopping server waits for its last answers to be written.
constexpr std::chrono::seconds kDrainGrace{5};
// Accepting pauses this long when the process or the system is out of
// descriptors: retrying at once would spin until one frees.
constexpr std::chrono::milliseconds kAcceptBackoff{250};

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// One request being answered.
struct HTTPCall {
  std::uint64_t key = 0;
  HTTPConnection* connection = nullptr;  // null once it closed
  FramedRequest request;
  RequestHead head;              // its texts live in `request`
  std::optional<Caller> caller;  // once admitted
  Era era = Era::Legacy;
  std::string method;  // the JSON-RPC method, for the log
  std::string tool;
  std::optional<CallTicket> ticket;  // a call in flight for it
  AuditRecord audit;                 // what the request log line tells
  std::string body;
};

}  // namespace

class HTTPServer final : public HTTPConnection::Owner {
 public:
  HTTPServer(event_base* base, const HTTPSettings& settings, Authenticator& authenticator, Dispatcher& dispatcher,
             SSL_CTX* tls, ServerMetrics* metrics, ReadinessProbe* readiness, AuditLog* audit)
      : metrics_(metrics),
        readiness_(readiness),
        audit_(audit),
        base_(base),
        settings_(settings),
        authenticator_(authenticator),
        dispatcher_(dispatcher),
        tls_(tls),
        deleteSoon_(base),
        acceptBackoff_(base,
                       [this] {
                         backingOff_ = false;
                         updateAccepting();
                       }),
        drainGrace_(base, [this] { event_base_loopbreak(base_); }) {}

  ~HTTPServer() override {
    // The connections go without telling anyone: their calls go with them.
    stopping_ = true;
    for (evconnlistener* listener : listeners_) evconnlistener_free(listener);
    connections_.clear();
    for (event* stop : stops_) event_free(stop);
  }

  // Binds the address.
  Status listen(const ListenAddress& address, bool stopSignals) {
    evutil_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    evutil_addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (evutil_getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      return Status::invalidSetting("cannot resolve the listen address " + address.host);
    }
    for (evutil_addrinfo* at = found; at != nullptr; at = at->ai_next) {
      evconnlistener* listener = evconnlistener_new_bind(
          base_, &HTTPServer::onAccept, this, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC,
          kListenBacklog, at->ai_addr, static_cast<int>(at->ai_addrlen));
      if (listener == nullptr) continue;
      evconnlistener_set_error_cb(listener, &HTTPServer::onAcceptError);
      listeners_.push_back(listener);
      // localhost names both loopback addresses; one is enough.
      if (address.loopback) break;
    }
    evutil_freeaddrinfo(found);
    if (listeners_.empty()) {
      return Status::invalidSetting("cannot listen on " + address.host + ":" + port + ": " +
                                    evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
    }
    for (int signal : {SIGTERM, SIGINT}) {
      if (!stopSignals) break;
      stops_.push_back(evsignal_new(base_, signal, &HTTPServer::onStop, this));
      event_add(stops_.back(), nullptr);
    }
    return Status::OK();
  }

  std::uint16_t port() const { return listeners_.empty() ? 0 : boundPort(evconnlistener_get_fd(listeners_.front())); }

  // The listening sockets close at once; the calls in flight are answered.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    for (evconnlistener* listener : listeners_) evconnlistener_free(listener);
    listeners_.clear();
    finishIfDrained();
  }

  int exitStatus() const { return exitStatus_; }
  std::size_t openConnections() const { return connections_.size(); }

 private:
  static void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* self) {
    static_cast<HTTPServer*>(self)->accept(fd);
  }

  void accept(evutil_socket_t fd) {
    // An answer leaves in one piece and must not wait for the client's
    // acknowledgement of the one before (TLS sends records one by one).
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    bufferevent* socket = nullptr;
    if (tls_ != nullptr) {
      SSL* tls = SSL_new(tls_);
      socket = tls != nullptr
                   ? bufferevent_openssl_socket_new(base_, fd, tls, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
                   : nullptr;
      // A client may end with a TCP close without a close_notify, as most do.
      if (socket != nullptr) bufferevent_openssl_set_allow_dirty_shutdown(socket, 1);
    } else {
      socket = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
    }
    if (socket == nullptr) {
      evutil_closesocket(fd);
      return;
    }
    auto connection = std::make_unique<HTTPConnection>(base_, socket, *this);
    HTTPConnection* key = connection.get();
    connections_[key] = std::move(connection);
    updateAccepting();
  }

  // Out of descriptors, or any other failure that is not one connection's:
  // the listener would report it again at once.
  static void onAcceptError(evconnlistener*, void* self) {
    auto* server = static_cast<HTTPServer*>(self);
    server->backingOff_ = true;
    server->updateAccepting();
    server->acceptBackoff_.after(kAcceptBackoff);
  }

  // Accepting waits while the connections are at their limit (more wait in
  // the listen queue) or descriptors are out, and resumes as soon as neither holds.
  void updateAccepting() {
    const bool accepting = !backingOff_ && connections_.size() < kMaxOpenConnections;
    for (evconnlistener* listener : listeners_) {
      if (accepting) {
        evconnlistener_enable(listener);
      } else {
        evconnlistener_disable(listener);
      }
    }
  }

  // As on stdio, a second stop signal ends the loop at once.
  static void onStop(evutil_socket_t signal, short, void* self) {
    auto* server = static_cast<HTTPServer*>(self);
    if (server->stopSignalled_) {
      server->exitStatus_ = kSignalExitBase + static_cast<int>(signal);
      event_base_loopbreak(server->base_);
      return;
    }
    server->stopSignalled_ = true;
    server->stop();
  }

  // The loop ends once every call is answered and every answer written; an
  // answer whose client reads slowly is waited for a bounded time.
  void finishIfDrained() {
    if (!stopping_ || !calls_in_flight_.empty()) return;
    bool writing = false;
    for (const auto& [key, connection] : connections_) writing = writing || connection->writing();
    if (!writing) {
      event_base_loopbreak(base_);
    } else {
      drainGrace_.once(kDrainGrace);
    }
  }

  // ---- What the connections report --------------------------------------------

  void requestArrived(HTTPConnection& connection, FramedRequest request) override {
    auto call = std::make_unique<HTTPCall>();
    call->key = ++lastKey_;
    call->connection = &connection;
    call->request = std::move(request);
    call->head = call->request.head();
    const RequestHead& head = call->head;

    if (stopping_)
      return refuse(std::move(call), HTTPRefusal{503, kInvalidRequest, "the server is stopping", {}}, true);
    if (std::optional<DirectAnswer> direct = answerBeforeChecks(head, settings_)) {
      return send(*call, direct->status, direct->body, direct->headers, false);
    }
    const HeadDecision decision = checkHead(head, settings_);
    if (std::holds_alternative<HealthCheck>(decision)) return answerHealth(std::move(call));
    if (std::holds_alternative<ReadyCheck>(decision)) return checkReadiness(std::move(call));
    if (const auto* refusal = std::get_if<HTTPRefusal>(&decision)) {
      if (metrics_ != nullptr && refusal->status == 403) metrics_->authRefused(AuthRefusal::Origin);
      return refuse(std::move(call), *refusal);
    }
    const std::uint64_t key = call->key;
    calls_in_flight_[key] = std::move(call);
    authenticator_.admit(head, [this, key](Admission admission) { admitted(key, std::move(admission)); });
  }

  void requestRefused(HTTPConnection& connection, const HTTPRefusal& refusal) override {
    auto call = std::make_unique<HTTPCall>();
    call->connection = &connection;
    refuse(std::move(call), refusal, true);
  }

  // A modern client that shuts its side while its call runs has cancelled
  // it: a FIN cannot be told from a close. Any other answer still goes out.
  void peerClosed(HTTPConnection& connection) override {
    if (HTTPCall* call = callOn(connection); call != nullptr && call->era == Era::Modern && call->ticket) {
      clientLeft(*call);
    }
  }

  void answerWritten(HTTPConnection&) override { finishIfDrained(); }

  // Calls still on the connection lose it: a modern one is cancelled, any
  // other runs to its end and its answer is only logged.
  void closed(HTTPConnection& connection) override {
    if (HTTPCall* call = callOn(connection)) {
      call->connection = nullptr;
      if (call->era == Era::Modern && call->ticket) clientLeft(*call);
    }
    auto found = connections_.find(&connection);
    if (found != connections_.end()) {
      // Its own code is on the stack.
      deleteSoon_.later(std::move(found->second));
      connections_.erase(found);
    }
    updateAccepting();
    finishIfDrained();
  }

  // A connection hands over one request at a time.
  HTTPCall* callOn(const HTTPConnection& connection) {
    for (auto& [key, call] : calls_in_flight_) {
      if (call->connection == &connection) return call.get();
    }
    return nullptr;
  }

  // ---- One request --------------------------------------------------------------

  // The caller is known, or the request refused: the rest of the head is
  // checked, then the body is decoded and dispatched.
  void admitted(std::uint64_t key, Admission admission) {
    std::unique_ptr<HTTPCall> call = take(key);
    if (!call) return;
    if (call->connection == nullptr) {  // the client left meanwhile
      call->audit.outcome = AuditOutcome::Cancelled;
      log(*call, 499);
      return finishIfDrained();
    }
    const RequestHead& head = call->head;
    if (const auto* refusal = std::get_if<HTTPRefusal>(&admission)) {
      if (metrics_ != nullptr && refusal->status == 401) {
        metrics_->authRefused(presentedToken(head) ? AuthRefusal::UnknownToken : AuthRefusal::MissingToken);
      }
      return refuse(std::move(call), *refusal);
    }
    call->caller = std::move(std::get<Caller>(admission));
    if (std::optional<HTTPRefusal> refusal = checkContent(head, settings_)) {
      return refuse(std::move(call), *refusal, refusal->status == 413);
    }
    std::variant<Message, BodyRefusal> read = readMessage(head, call->request.body);
    if (auto* refused = std::get_if<BodyRefusal>(&read)) {
      if (const std::optional<Message>& message = refused->message) {
        call->method = message->method;
        if (message->call) call->tool = message->call->Name;
        call->audit.received(*message);
        return refuse(std::move(call), refused->refusal, false, message->id);
      }
      return refuse(std::move(call), refused->refusal);
    }
    Message& message = std::get<Message>(read);
    if (std::optional<HTTPRefusal> refusal = checkScope(*call->caller, message, settings_)) {
      call->method = message.method;
      call->tool = message.call->Name;
      return refuse(std::move(call), *refusal, false, message.id);
    }
    if (!message.trace) message.trace = traceContextOf(head);
    dispatch(std::move(call), message);
  }

  void dispatch(std::unique_ptr<HTTPCall> call, const Message& message) {
    call->era = message.era;
    call->method = message.method;
    if (message.call) call->tool = message.call->Name;
    const std::uint64_t key = call->key;
    HTTPCall& held = *call;
    calls_in_flight_[key] = std::move(call);
    Outcome outcome = dispatcher_.handle(
        message, *held.caller,
        [this, key, era = message.era, id = message.id](const Answer& answer) { complete(key, answer, era, id); },
        &held.audit);
    if (const auto* answer = std::get_if<Answer>(&outcome)) return complete(key, *answer, message.era, message.id);
    // Stateless HTTP cannot put a question to a 2025-06-18 client: the gate
    // never holds a call for one.
    held.ticket = std::get<Started>(outcome).ticket;
    // The client may have shut its side while the request was admitted.
    if (held.era == Era::Modern && held.connection != nullptr && held.connection->peerClosed()) clientLeft(held);
  }

  // The client went away: a modern call is cancelled and nothing more is
  // done for it.
  void clientLeft(HTTPCall& call) {
    std::unique_ptr<HTTPCall> owned = take(call.key);
    if (!owned) return;
    dispatcher_.cancel(*owned->ticket);
    log(*owned, 499);
    HTTPConnection* connection = owned->connection;
    owned->connection = nullptr;
    deleteSoon_.later(std::move(owned));
    if (connection != nullptr) connection->close();
    finishIfDrained();
  }

  std::unique_ptr<HTTPCall> take(std::uint64_t key) {
    auto found = calls_in_flight_.find(key);
    if (found == calls_in_flight_.end()) return nullptr;
    std::unique_ptr<HTTPCall> call = std::move(found->second);
    calls_in_flight_.erase(found);
    return call;
  }

  // The answer goes out with the bytes stdio would write for it.
  void complete(std::uint64_t key, const Answer& answer, Era era, const RawJSON& id) {
    std::unique_ptr<HTTPCall> call = take(key);
    if (!call) return;
    call->body.clear();
    writeReply(call->body, id, answer.value, era);
    send(*call, call->body.empty() ? 202 : statusOf(answer.kind, era), call->body, {}, false);
    // The dispatcher's code that handed over the answer is still on the stack.
    deleteSoon_.later(std::move(call));
    finishIfDrained();
  }

  void refuse(std::unique_ptr<HTTPCall> call, const HTTPRefusal& refusal, bool closeAfter = false,
              const RawJSON& id = {}) {
    call->audit.refused(refusal.code);
    send(*call, refusal.status, refusalBody(refusal, id), refusal.headers, closeAfter);
  }

  void answerHealth(std::unique_ptr<HTTPCall> call) { answerText(*call, 200, "ok\n"); }

  // The answer may wait for the control API; the request waits with the
  // calls, so that a closing connection or a stop finds it.
  void checkReadiness(std::unique_ptr<HTTPCall> call) {
    if (readiness_ == nullptr) return answerText(*call, 404, "not found\n");
    const std::uint64_t key = call->key;
    calls_in_flight_[key] = std::move(call);
    readiness_->check([this, key](const Readiness& readiness) {
      std::unique_ptr<HTTPCall> waited = take(key);
      if (!waited) return;
      answerText(*waited, readiness.ready ? 200 : 503, readiness.body);
      deleteSoon_.later(std::move(waited));
      finishIfDrained();
    });
  }

  // A plain-text answer that is not logged: the probes of a load balancer
  // or an orchestrator would drown the requests of the clients.
  void answerText(const HTTPCall& call, int status, std::string_view text) {
    if (call.connection == nullptr) return;
    HTTPAnswer answer;
    answer.status = status;
    answer.contentType = "text/plain";
    answer.body = text;
    answer.headOnly = call.head.method == "HEAD";
    call.connection->answer(answer);
  }

  // A request whose connection is gone is only logged.
  void send(HTTPCall& call, int status, std::string_view body, const ExtraHeaders& headers, bool closeAfter) {
    log(call, status);
    if (call.connection == nullptr) return;
    HTTPAnswer answer;
    answer.status = status;
    answer.headers = headers;
    for (auto& header : corsHeaders(call.head, settings_)) answer.headers.push_back(std::move(header));
    if (!body.empty()) answer.contentType = "application/json";
    answer.body = body;
    // The answer to HEAD has no body and no length.
    answer.headOnly = call.head.method == "HEAD";
    answer.close = closeAfter;
    call.connection->answer(answer);
  }

  void log(HTTPCall& call, int status) {
    if (metrics_ != nullptr) metrics_->httpRequest(status);
    AuditRecord& record = call.audit;
    if (call.caller) record.identify(*call.caller);
    record.method = call.method;
    record.tool = call.tool;
    const std::string line = requestLogLine(record, status, audit_ != nullptr ? audit_->format() : LogFormat::Text);
    writeAll(STDERR_FILENO, line);
    if (audit_ != nullptr && record.method == "tools/call") audit_->toFile(line);
  }

  ServerMetrics* metrics_;     // null when none are kept
  ReadinessProbe* readiness_;  // null: /readyz is not served
  AuditLog* audit_;            // null: text lines, no audit file
  event_base* base_;
  const HTTPSettings& settings_;
  Authenticator& authenticator_;
  Dispatcher& dispatcher_;
  SSL_CTX* tls_;
  std::vector<evconnlistener*> listeners_;
  std::vector<event*> stops_;
  std::unordered_map<std::uint64_t, std::unique_ptr<HTTPCall>> calls_in_flight_;
  std::unordered_map<HTTPConnection*, std::unique_ptr<HTTPConnection>> connections_;
  std::uint64_t lastKey_ = 0;
  DeleteSoon deleteSoon_;
  Timer acceptBackoff_;
  Timer drainGrace_;
  bool backingOff_ = false;
  bool stopping_ = false;
  bool stopSignalled_ = false;
  int exitStatus_ = 0;
};

Result<TLSContext> loadTLS(const HTTPSettings& settings) {
  TLSContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return Status::invalidSetting("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A client that half-closes its TCP side without a close_notify still
  // gets its answers: its end of input is not an error of the session.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(context.get(), settings.tlsCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), settings.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return Status::invalidSetting("KELVANE_TLS_CERT and KELVANE_TLS_KEY do not hold a certificate and its key in PEM");
  }
  return context;
}

HTTPEndpoint::HTTPEndpoint(event_base* base, const HTTPSettings& settings, Authenticator& authenticator,
                           Dispatcher& dispatcher, SSL_CTX* tls, ServerMetrics* metrics, ReadinessProbe* readiness,
                           AuditLog* audit)
    : server_(std::make_unique<HTTPServer>(base, settings, authenticator, dispatcher, tls, metrics, readiness, audit)) {
}

HTTPEndpoint::~HTTPEndpoint() = default;

Status HTTPEndpoint::listen(const ListenAddress& address, bool stopSignals) {
  return server_->listen(address, stopSignals);
}

std::uint16_t HTTPEndpoint::port() const { return server_->port(); }

void HTTPEndpoint::stop() { server_->stop(); }

int HTTPEndpoint::exitStatus() const { return server_->exitStatus(); }

std::size_t HTTPEndpoint::openConnections() const { return server_->openConnections(); }

}  // namespace kelvane
