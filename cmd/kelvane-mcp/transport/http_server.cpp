#include "transport/http_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include "transport/evhttp_listener.h"
#include "transport/http_auth.h"
#include "transport/http_checks.h"
#include "transport/http_exchange.h"
#include "transport/http_settings.h"
#include "transport/stdio.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

// While a request is being answered, the connection's own inactivity limit
// must not cut it: a call may wait its turn and then take the whole
// exchange limit.
constexpr int kAnsweringSeconds = 3600;
constexpr int kListenBacklog = 511;
// How long a stopping server waits for its last answers to be written.
constexpr std::chrono::seconds kDrainGrace{5};

struct MethodName {
  evhttp_cmd_type command;
  std::string_view name;
};

constexpr MethodName kMethods[] = {
    {EVHTTP_REQ_GET, "GET"},     {EVHTTP_REQ_POST, "POST"},       {EVHTTP_REQ_HEAD, "HEAD"},
    {EVHTTP_REQ_PUT, "PUT"},     {EVHTTP_REQ_DELETE, "DELETE"},   {EVHTTP_REQ_OPTIONS, "OPTIONS"},
    {EVHTTP_REQ_TRACE, "TRACE"}, {EVHTTP_REQ_CONNECT, "CONNECT"}, {EVHTTP_REQ_PATCH, "PATCH"},
};

std::string_view methodName(evhttp_cmd_type command) {
  for (const MethodName& row : kMethods) {
    if (row.command == command) return row.name;
  }
  return "?";
}

// The head as libevent read it; its texts live as long as the request.
RequestHead headOf(evhttp_request* request) {
  RequestHead head;
  head.method = methodName(evhttp_request_get_command(request));
  const char* uri = evhttp_request_get_uri(request);
  head.target = uri != nullptr ? uri : "";
  evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (evkeyval* header = headers->tqh_first; header != nullptr; header = header->next.tqe_next) {
    head.headers.push_back({header->key, header->value});
  }
  head.bodyBytes = evbuffer_get_length(evhttp_request_get_input_buffer(request));
  return head;
}

// The size of the head as sent, near enough: the request line and each
// field with its separators.
std::size_t headBytes(const RequestHead& head) {
  std::size_t bytes = head.method.size() + head.target.size() + 12;
  for (const HTTPHeader& header : head.headers) bytes += header.name.size() + header.value.size() + 4;
  return bytes;
}

}  // namespace

class HTTPServer;

namespace {

// One client connection, known from its acceptance and filed under its
// input buffer, whose callback sees every byte arrive. libevent tells when a
// connection that sent a byte closes; one that never did is counted until
// its inactivity limit has surely closed it.
struct Connection {
  Clock::time_point accepted = Clock::now();
  bufferevent* socket = nullptr;
  evhttp_connection* connection = nullptr;  // once known
  bool known = false;                       // bytes came, and libevent reports its closing
  bool answering = false;                   // a whole request is being answered
  // The first byte of a request that is not whole yet: libevent's inactivity
  // limit restarts with every byte, so a head or body trickled in slowly is
  // bounded from here.
  std::optional<Clock::time_point> requestStarted;
};

// One request being answered.
struct HTTPCall {
  evhttp_request* request = nullptr;  // null once libevent has freed it with its connection
  evhttp_connection* connection = nullptr;
  // The head as read; its texts live in the request, so it is used only
  // while `request` is set.
  RequestHead head;
  std::optional<Caller> caller;  // once admitted
  Era era = Era::Legacy;
  std::string method;  // the JSON-RPC method, for the log
  std::string tool;
  std::optional<CallTicket> ticket;  // a call in flight for it
  AuditRecord audit;                 // what the request log line tells
  std::string body;
  event* closeWatch = nullptr;
  evhttp_request* key = nullptr;  // the request it is filed under, freed or not
  HTTPServer* server = nullptr;
};

}  // namespace

class HTTPServer {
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
        http_(evhttp_new(base)),
        deleteSoon_(base),
        recount_(base, [this] { countConnections(); }),
        arrivalCheck_(base, [this] { checkArrivals(); }),
        drainGrace_(base, [this] { event_base_loopbreak(base_); }) {}

  ~HTTPServer() {
    // libevent frees the listeners before the connections, whose closing
    // must then not touch them.
    stopping_ = true;
    bound_.clear();
    if (http_ != nullptr) evhttp_free(http_);
    for (event* stop : stops_) event_free(stop);
  }

  // Binds the address.
  Status listen(const ListenAddress& address, bool stopSignals) {
    if (http_ == nullptr) return Status::invalidSetting("cannot set up the HTTP server");
    passEveryMethod(http_);
    // Heads past the limit are refused with 431 here; past four times it,
    // libevent refuses them itself. One byte past the body limit is read,
    // so that the refusal comes in its order and with its own body.
    evhttp_set_max_headers_size(http_, static_cast<ev_ssize_t>(4 * kMaxRequestHeadBytes));
    evhttp_set_max_body_size(http_, static_cast<ev_ssize_t>(kMaxBodyBytes + 1));
    // A new connection's request must arrive within this; once a request has
    // been answered, the connection may idle for the keep-alive limit.
    evhttp_set_timeout(http_, kRequestArrivalSeconds);
    evhttp_set_gencb(http_, &HTTPServer::onRequest, this);
    // An answer without a body (202) names no type at all.
    evhttp_set_default_content_type(http_, nullptr);
    evhttp_set_bevcb(http_, &HTTPServer::onConnection, this);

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
          base_, nullptr, nullptr, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, kListenBacklog,
          at->ai_addr, static_cast<int>(at->ai_addrlen));
      if (listener == nullptr) continue;
      evhttp_bound_socket* bound = evhttp_bind_listener(http_, listener);
      if (bound == nullptr) {
        evconnlistener_free(listener);
        continue;
      }
      bound_.push_back(bound);
      // localhost names both loopback addresses; one is enough.
      if (address.loopback) break;
    }
    evutil_freeaddrinfo(found);
    if (bound_.empty()) {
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

  std::uint16_t port() const { return bound_.empty() ? 0 : boundPort(bound_.front()); }

  // The listening sockets close at once; the calls in flight are answered.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    for (evhttp_bound_socket* bound : bound_) evhttp_del_accept_socket(http_, bound);
    bound_.clear();
    finishIfDrained();
  }

 private:
  static bufferevent* onConnection(event_base* base, void* self) {
    auto* server = static_cast<HTTPServer*>(self);
    bufferevent* socket = nullptr;
    if (server->tls_ != nullptr) {
      SSL* tls = SSL_new(server->tls_);
      socket = tls != nullptr
                   ? bufferevent_openssl_socket_new(base, -1, tls, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
                   : nullptr;
    } else {
      socket = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    }
    if (socket == nullptr) return nullptr;
    // A pointer freed with an earlier connection may come back for a new one.
    evbuffer* input = bufferevent_get_input(socket);
    Connection fresh;
    fresh.socket = socket;
    server->connections_[input] = fresh;
    evbuffer_add_cb(input, &HTTPServer::onBytesIn, server);
    server->countConnections();
    return socket;
  }

  // Bytes reached a connection's input. The first ones make it known (libevent
  // keeps its connection as the socket's callback argument) and start the
  // clock of the request they begin.
  static void onBytesIn(evbuffer* input, const evbuffer_cb_info* info, void* self) {
    if (info->n_added == 0) return;
    auto* server = static_cast<HTTPServer*>(self);
    const auto found = server->connections_.find(input);
    if (found == server->connections_.end()) return;
    Connection& connection = found->second;
    if (!connection.known) {
      bufferevent_data_cb read = nullptr;
      bufferevent_data_cb write = nullptr;
      bufferevent_event_cb event = nullptr;
      void* argument = nullptr;
      bufferevent_getcb(connection.socket, &read, &write, &event, &argument);
      auto* owner = static_cast<evhttp_connection*>(argument);
      if (owner == nullptr || evhttp_connection_get_bufferevent(owner) != connection.socket) return;
      connection.known = true;
      connection.connection = owner;
      evhttp_connection_set_closecb(owner, &HTTPServer::onConnectionClosing, server);
    }
    if (!connection.answering && !connection.requestStarted) {
      connection.requestStarted = Clock::now();
      server->armArrivalCheck();
    }
  }

  void armArrivalCheck() { arrivalCheck_.once(std::chrono::seconds(kRequestArrivalSeconds)); }

  // Connections whose request has been arriving for the whole limit are
  // closed; the check comes back while others are still arriving.
  void checkArrivals() {
    const Clock::time_point now = Clock::now();
    const Clock::duration limit = std::chrono::seconds(kRequestArrivalSeconds);
    std::vector<evhttp_connection*> late;
    std::optional<Clock::time_point> earliest;
    for (const auto& [input, connection] : connections_) {
      if (!connection.known || connection.answering || !connection.requestStarted) continue;
      if (now - *connection.requestStarted >= limit) {
        late.push_back(connection.connection);
      } else if (!earliest || *connection.requestStarted < *earliest) {
        earliest = connection.requestStarted;
      }
    }
    // Freeing reports the closing, which forgets the connection.
    for (evhttp_connection* connection : late) evhttp_connection_free(connection);
    if (earliest) {
      arrivalCheck_.after(std::chrono::ceil<std::chrono::milliseconds>(*earliest + limit - now));
    }
  }

  Connection* connectionOf(evhttp_connection* connection) {
    const auto found = connections_.find(bufferevent_get_input(evhttp_connection_get_bufferevent(connection)));
    return found == connections_.end() ? nullptr : &found->second;
  }

  // libevent is about to free a connection: requests still attached to it
  // are freed with it, a request it had already let go of is not.
  static void onConnectionClosing(evhttp_connection* connection, void* self) {
    auto* server = static_cast<HTTPServer*>(self);
    std::vector<HTTPCall*> affected;
    for (auto& [request, call] : server->calls_in_flight_) {
      if (call->connection == connection) affected.push_back(call.get());
    }
    for (HTTPCall* call : affected) {
      call->connection = nullptr;
      if (evhttp_request_get_connection(call->request) != nullptr) call->request = nullptr;
      server->clientLeft(*call);
    }
    server->connections_.erase(bufferevent_get_input(evhttp_connection_get_bufferevent(connection)));
    server->countConnections();
  }

  // Accepting pauses at the bound, and resumes as connections close: the
  // ones that never sent a byte are forgotten once the inactivity limit has
  // closed them, checked every second while accepting is paused.
  void countConnections() {
    const Clock::time_point surelyClosed = Clock::now() - std::chrono::seconds(kRequestArrivalSeconds + 1);
    for (auto it = connections_.begin(); it != connections_.end();) {
      it = !it->second.known && it->second.accepted < surelyClosed ? connections_.erase(it) : std::next(it);
    }
    const bool full = connections_.size() >= kMaxOpenConnections;
    if (stopping_) return;
    setAccepting(!full);
    if (full) recount_.after(std::chrono::seconds(1));
  }

  void setAccepting(bool on) {
    for (evhttp_bound_socket* bound : bound_) {
      evconnlistener* listener = evhttp_bound_socket_get_listener(bound);
      on ? evconnlistener_enable(listener) : evconnlistener_disable(listener);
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

 public:
  int exitStatus() const { return exitStatus_; }
  std::size_t openConnections() const { return connections_.size(); }

 private:
  // The loop ends once every call is answered and every answer written; an
  // answer whose connection broke mid-way is waited for a bounded time.
  void finishIfDrained() {
    if (!stopping_ || !calls_in_flight_.empty()) return;
    if (unwrittenAnswers_ == 0) {
      event_base_loopbreak(base_);
    } else {
      drainGrace_.once(kDrainGrace);
    }
  }

  static void onRequest(evhttp_request* request, void* self) { static_cast<HTTPServer*>(self)->serve(request); }

  void serve(evhttp_request* request) {
    evhttp_connection* connection = evhttp_request_get_connection(request);
    if (Connection* known = connectionOf(connection)) {
      known->known = true;
      known->connection = connection;
      known->answering = true;
      known->requestStarted.reset();
    }
    auto call = std::make_unique<HTTPCall>();
    call->request = request;
    call->key = request;
    call->server = this;
    call->connection = connection;
    evhttp_connection_set_timeout(connection, kAnsweringSeconds);
    evhttp_connection_set_closecb(connection, &HTTPServer::onConnectionClosing, this);
    evhttp_request_set_on_complete_cb(request, &HTTPServer::onAnswered, this);

    call->head = headOf(request);
    const RequestHead& head = call->head;

    if (stopping_)
      return refuse(std::move(call), HTTPRefusal{503, kInvalidRequest, "the server is stopping", {}}, true);
    // libevent answers in the version the request line gave; outside 1.0 and
    // 1.1 it writes no length, and a kept-alive connection could not tell
    // where the answer ends.
    if (request->major != 1 || request->minor > 1) {
      return refuse(std::move(call), HTTPRefusal{505, kInvalidRequest, "HTTP version not supported", {}}, true);
    }
    if (headBytes(head) > kMaxRequestHeadBytes) {
      return refuse(std::move(call), HTTPRefusal{431, kInvalidRequest, "request head too large", {}}, true);
    }
    const HeadDecision decision = checkHead(head, settings_);
    if (std::holds_alternative<HealthCheck>(decision)) return answerHealth(std::move(call), head.method == "HEAD");
    if (std::holds_alternative<ReadyCheck>(decision)) return checkReadiness(std::move(call));
    if (const auto* refusal = std::get_if<HTTPRefusal>(&decision)) {
      if (metrics_ != nullptr && refusal->status == 403) metrics_->authRefused(AuthRefusal::Origin);
      return refuse(std::move(call), *refusal);
    }
    evhttp_request* key = call->key;
    calls_in_flight_[key] = std::move(call);
    authenticator_.admit(head, [this, key](Admission admission) { admitted(key, std::move(admission)); });
  }

  // The caller is known, or the request refused: the rest of the head is
  // checked, then the body is read and dispatched.
  void admitted(evhttp_request* key, Admission admission) {
    std::unique_ptr<HTTPCall> call = take(key);
    if (!call) return;
    if (call->request == nullptr) {  // the client left meanwhile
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
    evbuffer* input = evhttp_request_get_input_buffer(call->request);
    std::string body(evbuffer_get_length(input), '\0');
    evbuffer_copyout(input, body.data(), body.size());
    std::variant<Message, BodyRefusal> read = readMessage(head, body);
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
    if (!message.trace) message.trace = traceContextOf(head);
    dispatch(std::move(call), message);
  }

  void dispatch(std::unique_ptr<HTTPCall> call, const Message& message) {
    call->era = message.era;
    call->method = message.method;
    if (message.call) call->tool = message.call->Name;
    evhttp_request* key = call->key;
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
    if (held.era == Era::Modern) watchForClose(held);
  }

  // A modern client that closes its connection while its call runs has
  // cancelled it. The loop is told as soon as the peer closes, even when
  // nothing is being read from the connection.
  void watchForClose(HTTPCall& call) {
    const evutil_socket_t fd =
        call.connection != nullptr ? bufferevent_getfd(evhttp_connection_get_bufferevent(call.connection)) : -1;
    if (fd < 0 || (event_base_get_features(base_) & EV_FEATURE_EARLY_CLOSE) == 0) return;
    call.closeWatch = event_new(base_, fd, EV_CLOSED, &HTTPServer::onPeerClosed, &call);
    if (call.closeWatch != nullptr) event_add(call.closeWatch, nullptr);
  }

  static void onPeerClosed(evutil_socket_t, short, void* context) {
    auto* call = static_cast<HTTPCall*>(context);
    HTTPServer* server = call->server;
    evhttp_connection* connection = call->connection;
    server->clientLeft(*call);
    // The request goes with its connection; the connection's closing sees
    // no call of its own any more.
    if (connection != nullptr) evhttp_connection_free(connection);
  }

  // The client went away: a modern call is cancelled and nothing more is
  // done for it; a legacy call runs to its end and its answer is dropped.
  void clientLeft(HTTPCall& call) {
    if (call.era != Era::Modern || !call.ticket) return;
    std::unique_ptr<HTTPCall> owned = take(call.key);
    if (!owned) return;
    dispatcher_.cancel(*owned->ticket);
    log(*owned, 499);
    // A request libevent let go of is freed by answering it; nothing reaches
    // the client.
    if (owned->request != nullptr && owned->connection == nullptr) {
      evhttp_send_reply(owned->request, 499, "Client Closed Request", nullptr);
    }
    owned->request = nullptr;
    deleteSoon_.later(std::move(owned));
    finishIfDrained();
  }

  std::unique_ptr<HTTPCall> take(evhttp_request* request) {
    auto found = calls_in_flight_.find(request);
    if (found == calls_in_flight_.end()) return nullptr;
    std::unique_ptr<HTTPCall> call = std::move(found->second);
    calls_in_flight_.erase(found);
    if (call->closeWatch != nullptr) {
      event_free(call->closeWatch);
      call->closeWatch = nullptr;
    }
    return call;
  }

  // The answer goes out with the bytes stdio would write for it.
  void complete(evhttp_request* request, const Answer& answer, Era era, const RawJSON& id) {
    std::unique_ptr<HTTPCall> call = take(request);
    if (!call) return;
    call->body.clear();
    writeReply(call->body, id, answer.value, era);
    send(*call, call->body.empty() ? 202 : statusOf(answer.kind, era), call->body, {});
    // The dispatcher's code that handed over the answer is still on the stack.
    deleteSoon_.later(std::move(call));
    finishIfDrained();
  }

  void refuse(std::unique_ptr<HTTPCall> call, const HTTPRefusal& refusal, bool closeAfter = false,
              const RawJSON& id = {}) {
    std::vector<std::pair<std::string, std::string>> headers = refusal.headers;
    if (closeAfter) headers.emplace_back("Connection", "close");
    call->audit.refused(refusal.code);
    send(*call, refusal.status, refusalBody(refusal, id), headers);
  }

  void answerHealth(std::unique_ptr<HTTPCall> call, bool head) { answerText(*call, 200, "ok\n", head); }

  // The answer may wait for the control API; the request waits with the
  // calls, so that a closing connection or a stop finds it.
  void checkReadiness(std::unique_ptr<HTTPCall> call) {
    if (readiness_ == nullptr) return answerText(*call, 404, "not found\n", false);
    evhttp_request* key = call->key;
    const bool head = evhttp_request_get_command(call->request) == EVHTTP_REQ_HEAD;
    calls_in_flight_[key] = std::move(call);
    readiness_->check([this, key, head](const Readiness& readiness) {
      std::unique_ptr<HTTPCall> waited = take(key);
      if (!waited) return;
      if (waited->request != nullptr) answerText(*waited, readiness.ready ? 200 : 503, readiness.body, head);
      deleteSoon_.later(std::move(waited));
      finishIfDrained();
    });
  }

  // A plain-text answer that is not logged: the probes of a load balancer
  // or an orchestrator would drown the requests of the clients.
  void answerText(const HTTPCall& call, int status, std::string_view text, bool head) {
    evkeyvalq* out = evhttp_request_get_output_headers(call.request);
    evhttp_add_header(out, "Content-Type", "text/plain");
    evbuffer* body = evbuffer_new();
    if (!head) evbuffer_add(body, text.data(), text.size());
    reply(call.request, status, reasonOf(status), body);
    evbuffer_free(body);
  }

  // A request whose connection is gone is still answered when libevent let
  // go of it (answering frees it, and nothing is written); one freed with
  // its connection is only logged.
  void send(HTTPCall& call, int status, std::string_view body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    log(call, status);
    if (call.request == nullptr) return;
    evkeyvalq* out = evhttp_request_get_output_headers(call.request);
    for (const auto& [name, value] : headers) evhttp_add_header(out, name.c_str(), value.c_str());
    if (!body.empty()) evhttp_add_header(out, "Content-Type", "application/json");
    // The answer to HEAD carries no body: libevent writes no length for it,
    // so bytes after the head would be read as the next answer.
    if (evhttp_request_get_command(call.request) == EVHTTP_REQ_HEAD) body = {};
    evbuffer* buffer = evbuffer_new();
    evbuffer_add(buffer, body.data(), body.size());
    reply(call.request, status, reasonOf(status), buffer);
    evbuffer_free(buffer);
  }

  // The answer is written. Between requests the connection may stay idle
  // for the keep-alive limit.
  static void onAnswered(evhttp_request* request, void* self) {
    auto* server = static_cast<HTTPServer*>(self);
    if (evhttp_connection* connection = evhttp_request_get_connection(request)) {
      evhttp_connection_set_timeout(connection, kIdleConnectionSeconds);
      // Bytes of the next request may have come with this one.
      if (Connection* answered = server->connectionOf(connection)) {
        answered->answering = false;
        if (evbuffer_get_length(bufferevent_get_input(answered->socket)) > 0) {
          answered->requestStarted = Clock::now();
          server->armArrivalCheck();
        }
      }
    }
    if (server->unwrittenAnswers_ > 0) --server->unwrittenAnswers_;
    server->finishIfDrained();
  }

  // libevent writes an answer to a request it still holds a connection for,
  // and reports when it is written; one it let go of is only freed.
  void reply(evhttp_request* request, int status, const char* reason, evbuffer* body) {
    if (evhttp_request_get_connection(request) != nullptr) ++unwrittenAnswers_;
    evhttp_send_reply(request, status, reason, body);
  }

  void log(HTTPCall& call, int status) {
    if (metrics_ != nullptr) metrics_->httpRequest(status);
    AuditRecord& record = call.audit;
    if (call.caller) record.caller = auditCaller(*call.caller);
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
  evhttp* http_;
  std::vector<evhttp_bound_socket*> bound_;
  std::vector<event*> stops_;
  std::unordered_map<evbuffer*, Connection> connections_;  // by input buffer
  std::unordered_map<evhttp_request*, std::unique_ptr<HTTPCall>> calls_in_flight_;
  DeleteSoon deleteSoon_;
  Timer recount_;
  Timer arrivalCheck_;
  Timer drainGrace_;
  std::size_t unwrittenAnswers_ = 0;
  bool stopping_ = false;
  bool stopSignalled_ = false;
  int exitStatus_ = 0;
};

Result<TLSContext> loadTLS(const HTTPSettings& settings) {
  TLSContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return Status::invalidSetting("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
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
