#include "transport/http_connection.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>

#include "transport/http_exchange.h"

namespace kelvane {
namespace {

// While a request is with the owner, the connection's own deadline must not
// cut it: a call may wait its turn and then take the whole exchange limit.
constexpr std::chrono::seconds kAnsweringLimit{3600};
constexpr std::chrono::seconds kLingerLimit{2};
// Bytes read ahead of the request being answered (pipelined requests, or
// whatever a client sends meanwhile); past this the connection stops
// reading until the answer is written.
constexpr std::size_t kMaxReadAhead = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date of an answer, made once a second.
std::string_view httpDate() {
  static std::time_t made = 0;
  static char text[40] = "";
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    made = now;
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  }
  return text;
}

void addLine(evbuffer* out, std::string_view name, std::string_view value) {
  evbuffer_add(out, name.data(), name.size());
  evbuffer_add(out, ": ", 2);
  evbuffer_add(out, value.data(), value.size());
  evbuffer_add(out, "\r\n", 2);
}

}  // namespace

HTTPConnection::HTTPConnection(event_base* base, bufferevent* socket, Owner& owner)
    : socket_(socket), owner_(owner), deadline_(base, [this] { close(); }) {
  bufferevent_setcb(socket_, &HTTPConnection::onRead, &HTTPConnection::onWrite, &HTTPConnection::onEvent, this);
  bufferevent_setwatermark(socket_, EV_READ, 0, kMaxReadAhead);
  bufferevent_enable(socket_, EV_READ | EV_WRITE);
  deadlineIn(std::chrono::seconds(kRequestArrivalSeconds));
}

HTTPConnection::~HTTPConnection() { bufferevent_free(socket_); }

void HTTPConnection::deadlineIn(std::chrono::seconds delay) { deadline_.after(delay); }

void HTTPConnection::onRead(bufferevent*, void* self) {
  auto* connection = static_cast<HTTPConnection*>(self);
  if (connection->state_ == State::Lingering) {
    evbuffer* input = bufferevent_get_input(connection->socket_);
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  connection->frame();
}

void HTTPConnection::frame() {
  evbuffer* input = bufferevent_get_input(socket_);
  while (state_ == State::Reading && evbuffer_get_length(input) > 0) {
    evbuffer_iovec piece{};
    if (evbuffer_peek(input, -1, nullptr, &piece, 1) < 1) break;
    const std::size_t used = framer_.feed(std::string_view(static_cast<const char*>(piece.iov_base), piece.iov_len));
    evbuffer_drain(input, used);
    if (framer_.started() && !arrivalTimed_) {
      arrivalTimed_ = true;
      deadlineIn(std::chrono::seconds(kRequestArrivalSeconds));
    }
    if (framer_.wantsContinue() && !continueSent_) {
      continueSent_ = true;
      bufferevent_write(socket_, kContinue.data(), kContinue.size());
    }
    const RequestFramer::State framed = framer_.state();
    if (framed == RequestFramer::State::Complete || framed == RequestFramer::State::Refused) return handOver();
    if (used == 0) break;
  }
  // A client that shut its side with no whole request left has nothing
  // more to be answered.
  if (state_ == State::Reading && peerClosed_) close();
}

void HTTPConnection::handOver() {
  state_ = State::WithOwner;
  arrivalTimed_ = false;
  continueSent_ = false;
  deadlineIn(kAnsweringLimit);
  if (framer_.state() == RequestFramer::State::Refused) {
    keepAlive_ = false;
    return owner_.requestRefused(*this, framer_.refusal());
  }
  FramedRequest request = framer_.take();
  keepAlive_ = request.keepAlive;
  http10_ = request.http10;
  owner_.requestArrived(*this, std::move(request));
}

void HTTPConnection::answer(const HTTPAnswer& answer) {
  if (state_ != State::WithOwner) return;
  closeAfter_ = answer.close || !keepAlive_;
  evbuffer* out = evbuffer_new();
  if (out == nullptr) return close();
  // Head and body in one piece of memory: TLS writes a record per piece.
  std::size_t headBytes = 256;
  for (const auto& [name, value] : answer.headers) headBytes += name.size() + value.size() + 4;
  evbuffer_expand(out, headBytes + answer.body.size());
  char statusLine[64];
  const int length =
      std::snprintf(statusLine, sizeof statusLine, "HTTP/1.1 %d %s\r\n", answer.status, reasonOf(answer.status));
  evbuffer_add(out, statusLine, static_cast<std::size_t>(length));
  addLine(out, "Date", httpDate());
  if (!answer.contentType.empty()) addLine(out, "Content-Type", answer.contentType);
  // A 204 has no body by definition and carries no length (RFC 9110).
  if (!answer.headOnly && answer.status != 204) addLine(out, "Content-Length", std::to_string(answer.body.size()));
  for (const auto& [name, value] : answer.headers) addLine(out, name, value);
  if (closeAfter_) {
    addLine(out, "Connection", "close");
  } else if (http10_) {
    addLine(out, "Connection", "keep-alive");
  }
  evbuffer_add(out, "\r\n", 2);
  if (!answer.headOnly) evbuffer_add(out, answer.body.data(), answer.body.size());
  state_ = State::Writing;
  bufferevent_write_buffer(socket_, out);
  evbuffer_free(out);
}

void HTTPConnection::onWrite(bufferevent*, void* self) {
  auto* connection = static_cast<HTTPConnection*>(self);
  if (connection->state_ != State::Writing) return;  // a 100 Continue went out
  connection->state_ = State::Reading;
  connection->owner_.answerWritten(*connection);
  if (connection->closeAfter_) return connection->linger();
  connection->deadlineIn(std::chrono::seconds(kIdleConnectionSeconds));
  // The next request may have come with this one.
  connection->frame();
}

void HTTPConnection::linger() {
  state_ = State::Lingering;
  shutdown(bufferevent_getfd(socket_), SHUT_WR);
  evbuffer* input = bufferevent_get_input(socket_);
  evbuffer_drain(input, evbuffer_get_length(input));
  if (peerClosed_) return close();
  bufferevent_enable(socket_, EV_READ);
  deadlineIn(kLingerLimit);
}

void HTTPConnection::onEvent(bufferevent*, short what, void* self) {
  auto* connection = static_cast<HTTPConnection*>(self);
  // A reset, a broken TLS record, a write that failed: nothing more can be
  // exchanged.
  if ((what & BEV_EVENT_ERROR) != 0) return connection->close();
  if ((what & BEV_EVENT_EOF) == 0) return;  // the TLS handshake is done
  connection->peerClosed_ = true;
  // The TLS layer stops writing at the end of what it reads; a half-closed
  // client still reads its answers.
  bufferevent_enable(connection->socket_, EV_WRITE);
  switch (connection->state_) {
    case State::Reading: return connection->frame();
    case State::WithOwner: return connection->owner_.peerClosed(*connection);
    case State::Writing: return;  // the answer still goes out, then what was read before it
    case State::Lingering: return connection->close();
    case State::Closed: return;
  }
}

void HTTPConnection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  deadline_.cancel();
  bufferevent_disable(socket_, EV_READ | EV_WRITE);
  bufferevent_setcb(socket_, nullptr, nullptr, nullptr, nullptr);
  owner_.closed(*this);
}

}  // namespace kelvane
