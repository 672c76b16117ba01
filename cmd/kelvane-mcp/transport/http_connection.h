// One client connection of the HTTP endpoint, on a bufferevent of its own
// (plain or TLS): its requests framed one at a time and handed to its owner
// in order, each answer written whole before the next request is read, and
// every way the connection can end (reset, half-close, a deadline) made one
// close. Nothing here waits unbounded or keeps an event armed that nothing
// consumes, so no state of a connection can make the loop spin.
#pragma once

#include <event2/bufferevent.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loop/event_loop.h"
#include "transport/http_framing.h"

namespace kelvane {

// How long a request's head and body may take to arrive, from its first
// byte (a new connection's first request from its acceptance); how long an
// idle keep-alive connection stays open.
inline constexpr int kRequestArrivalSeconds = 10;
inline constexpr int kIdleConnectionSeconds = 60;

// One answer, written as one piece.
struct HTTPAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view contentType;  // none when empty
  std::string_view body;
  bool headOnly = false;  // the answer to HEAD: the head alone, without a length
  bool close = false;     // Connection: close, and the connection closes after it
};

class HTTPConnection {
 public:
  // What the connection tells the endpoint that owns it. None of these
  // runs from inside a call the owner made on the connection.
  class Owner {
   public:
    virtual ~Owner() = default;
    // A whole request; the owner answers it, now or later.
    virtual void requestArrived(HTTPConnection& connection, FramedRequest request) = 0;
    // Bytes that are not an acceptable request: the owner answers the
    // refusal, and the connection closes after it.
    virtual void requestRefused(HTTPConnection& connection, const HTTPRefusal& refusal) = 0;
    // The client shut its side while its request is with the owner.
    virtual void peerClosed(HTTPConnection& connection) = 0;
    // An answer has been written whole.
    virtual void answerWritten(HTTPConnection& connection) = 0;
    // The connection is closed; the owner frees it, not from inside this.
    virtual void closed(HTTPConnection& connection) = 0;
  };

  // Takes `socket` (a bufferevent that closes its descriptor when freed).
  HTTPConnection(event_base* base, bufferevent* socket, Owner& owner);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Answers the request the owner holds.
  void answer(const HTTPAnswer& answer);
  // Closes at once, whatever is unwritten.
  void close();
  // The client shut its side (FIN): what it sent before is still served.
  bool peerClosed() const { return peerClosed_; }
  // An answer is being written.
  bool writing() const { return state_ == State::Writing; }

 private:
  enum class State { Reading, WithOwner, Writing, Lingering, Closed };

  static void onRead(bufferevent* socket, void* self);
  static void onWrite(bufferevent* socket, void* self);
  static void onEvent(bufferevent* socket, short what, void* self);

  // Frames what has arrived, as long as no request is with the owner.
  void frame();
  void handOver();
  // After a refusal or a last answer: the write side is shut and what the
  // client still sends is read and dropped for a while, so that a reset
  // does not destroy the answer before the client has read it.
  void linger();
  void deadlineIn(std::chrono::seconds delay);

  bufferevent* socket_;
  Owner& owner_;
  Timer deadline_;
  RequestFramer framer_;
  State state_ = State::Reading;
  bool arrivalTimed_ = false;  // the deadline runs from the current request's first byte
  bool continueSent_ = false;
  bool keepAlive_ = false;  // of the request with the owner
  bool http10_ = false;
  bool closeAfter_ = false;
  bool peerClosed_ = false;
};

}  // namespace kelvane
