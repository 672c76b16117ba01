// One hop of a call on curl: one request and what came back of it, driven
// by the loop. Everything curl reports about the hop lands in its
// Reception; the hop decides, once curl is done, whether the body arrived
// whole.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/config.h"
#include "client/curl_driver.h"
#include "client/redirect.h"
#include "loop/event_loop.h"

namespace kelvane {

struct Reception;

// What the call reads of a hop once it is over.
struct HopOutcome {
  bool headDone = false;  // a final (non-1xx) response head arrived whole
  bool follow = false;    // that head is a redirect this client follows
  long status = 0;
  std::string location;                       // the first "Location" value of the last head
  bool failed = false;                        // the body did not arrive whole (or the limit struck with a fault)
  std::string cause;                          // why the head or the body did not arrive; empty otherwise
  Status::Fault fault = Status::Fault::None;  // the kind of that cause
  bool cut = false;                           // the body was cut at the read limit
  std::string cacheControl;                   // the Cache-Control values of the last head
};

class HopTransfer final : public TransferOwner {
 public:
  // `body` receives the final response's body (at most kMaxReplyBytes,
  // decoded); `done` runs from the loop once the hop is over.
  HopTransfer(CurlDriver& driver, event_base* base, const Config& config, std::string& body,
              std::function<void()> done);
  ~HopTransfer();
  HopTransfer(const HopTransfer&) = delete;
  HopTransfer& operator=(const HopTransfer&) = delete;

  // Sends `hop` with `payload` as its body (when it carries one) within
  // `remaining`. `done` follows, also when the hop cannot start.
  // `extraHeaders`: "Name: value" lines sent after the program's own.
  void start(const Hop& hop, const std::string& payload, std::chrono::milliseconds remaining,
             const std::vector<std::string>& extraHeaders = {});

  // Stops the hop where it stands: the transfer is removed (its HTTP/1
  // connection closed, nothing more read) and `done` does not follow.
  void abort();

  // Only after `done`.
  HopOutcome outcome() const;

  void transferDone(CURLcode code) override;
  void streamFrame(std::uint8_t type, std::uint8_t flags) override;

 private:
  void checkHandshake();
  void end(CURLcode code);

  CurlDriver& driver_;
  const Config& config_;
  std::function<void()> done_;
  std::unique_ptr<Reception> rx_;
  Timer handshakeCheck_;
  Timer guard_;
  Timer deferredEnd_;
  bool inMulti_ = false;
};

}  // namespace kelvane
