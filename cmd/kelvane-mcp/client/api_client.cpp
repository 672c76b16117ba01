// One call: the first hop and the redirects it leads to, under one deadline.
// Each hop runs as its own transfer on the shared pool; the call decides,
// hop by hop, whether to follow, and reports its outcome once.
#include "client/api_client.h"

#include <event2/event.h>

#include <algorithm>
#include <chrono>

#include "client/redirect.h"
#include "client/transfer.h"
#include "client/url.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr const char* kHeadTimeoutCause = "timeout reached (client time-out exceeded while awaiting response headers)";
constexpr const char* kInvalidTokenCause = "invalid value for the \"Authorization\" header";

// A header value may hold any byte but the control characters other than tab.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// Why a hop may not be sent at all; empty when it may.
std::string refusalOf(const Hop& hop, std::string_view token) {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return "unsupported protocol scheme " + quoteForMessage(hop.url.scheme);
  }
  if (hop.withAuth && !isValidHeaderValue("Bearer " + std::string(token))) return kInvalidTokenCause;
  if (hop.url.host.empty()) return "no host in request URL";
  return {};
}

}  // namespace

class Exchange {
 public:
  Exchange(APIClient& client, CallId id, const Config& config, Hop first, std::string payload,
           std::vector<std::string> extraHeaders, APIReply& reply, CallDone done)
      : client_(client),
        id_(id),
        config_(config),
        reply_(reply),
        chain_(std::move(first)),
        payload_(std::move(payload)),
        extraHeaders_(std::move(extraHeaders)),
        done_(std::move(done)),
        endedHops_(client.base_),
        deferred_(client.base_, [this] { conclude(std::move(pending_)); }) {}

  void start() { sendHop(); }

  // A failure found before any hop went out is reported from the loop too.
  void failLater(Status why) {
    pending_ = std::move(why);
    deferred_.after(Millis(0));
  }

  void abort() {
    deferred_.cancel();
    if (hop_) hop_->abort();
  }

  CallDone takeDone() { return std::move(done_); }

 private:
  void sendHop() {
    const Hop& hop = chain_.current();
    if (std::string refusal = refusalOf(hop, config_.apiToken); !refusal.empty()) {
      return failLater(failedAt(hop, refusal, Status::Fault::Request));
    }
    const Millis remaining = std::chrono::duration_cast<Millis>(deadline_ - Clock::now());
    if (remaining <= Millis::zero()) return failLater(failedAt(hop, kHeadTimeoutCause, Status::Fault::Timeout));
    // The hop that just ended may still be on the stack.
    endedHops_.later(std::move(hop_));
    hop_ = std::make_unique<HopTransfer>(client_.driver_, client_.base_, config_, reply_.body, [this] { hopDone(); });
    hop_->start(hop, payload_, remaining, extraHeaders_);
  }

  void hopDone() {
    const HopOutcome out = hop_->outcome();
    const Hop& hop = chain_.current();
    if (!out.headDone) return finish(failedAt(hop, out.cause, out.fault));
    if (!out.follow) {
      reply_.status = out.status;
      reply_.cacheControl = out.cacheControl;
      reply_.cut = out.cut;
      return finish(out.failed ? Status::readError(out.cause, out.fault) : Status::OK());
    }
    if (Status followed = chain_.follow(out.status, out.location); !followed.ok()) return finish(std::move(followed));
    sendHop();
  }

  void finish(Status outcome) { conclude(std::move(outcome)); }

  // The bytes read before a failure are dropped; a read error keeps the
  // status of the response whose body did not arrive.
  void conclude(Status outcome) {
    if (!outcome.ok()) {
      reply_.body.clear();
      reply_.cut = false;
      if (outcome.kind() != Status::Kind::ReadError) reply_.status = 0;
    }
    client_.finished(id_, std::move(outcome));
  }

  Status failedAt(const Hop& hop, const std::string& cause, Status::Fault fault) const {
    return clientError(chain_.firstMethod(), hop.url.redacted(), cause, fault);
  }

  APIClient& client_;
  const CallId id_;
  const Config& config_;
  APIReply& reply_;
  RedirectChain chain_;
  const std::string payload_;
  const std::vector<std::string> extraHeaders_;  // "Name: value" lines every hop sends
  CallDone done_;
  const Clock::time_point deadline_ = Clock::now() + config_.limits.exchange;
  std::unique_ptr<HopTransfer> hop_;
  DeleteSoon endedHops_;
  Status pending_;
  Timer deferred_;
};

APIClient::APIClient(event_base* base) : base_(base), driver_(base), ended_(base) {}

// The calls that ended go with ended_, before the driver their hops were on.
APIClient::~APIClient() {
  for (auto& [id, call] : calls_) call->abort();
  calls_.clear();
}

CallId APIClient::start(const Config& config, const APIRequest& request, APIReply& reply, CallDone done) {
  reply.status = 0;
  reply.cut = false;
  reply.body.clear();  // keeps its capacity for the next large reply
  reply.cacheControl.clear();
  const CallId id = nextId_++;
  std::string payload;
  if (request.rawBody) {
    payload = *request.rawBody;
  } else if (request.body) {
    writeJSON(payload, *request.body);
  }
  const std::string joined = config.apiURL + request.path;
  Result<URL> parsed = parseURL(joined);
  Hop first;
  first.method = request.method.empty() ? std::string("GET") : request.method;
  if (parsed.ok()) first.url = std::move(parsed.value());
  first.withBody = request.body.has_value() || request.rawBody.has_value();
  first.withAuth = request.withToken;
  std::vector<std::string> extraHeaders;
  for (const auto& [name, value] : request.headers) extraHeaders.push_back(name + ": " + value);
  auto call = std::make_unique<Exchange>(*this, id, config, std::move(first), std::move(payload),
                                         std::move(extraHeaders), reply, std::move(done));
  Exchange& made = *call;
  calls_.emplace(id, std::move(call));
  if (!parsed.ok()) {
    made.failLater(Status::urlError("parse " + unparsableURL(joined, parsed.status().message())));
  } else {
    made.start();
  }
  return id;
}

void APIClient::cancel(CallId id) {
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  found->second->abort();
  ended_.later(std::move(found->second));
  calls_.erase(found);
}

void APIClient::finished(CallId id, Status outcome) {
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  std::unique_ptr<Exchange> call = std::move(found->second);
  calls_.erase(found);
  CallDone done = call->takeDone();
  ended_.later(std::move(call));
  done(std::move(outcome));
}

Status callAPIAndWait(APIClient& client, const Config& config, const APIRequest& request, APIReply& reply) {
  std::optional<Status> outcome;
  client.start(config, request, reply, [&outcome](Status s) { outcome = std::move(s); });
  while (!outcome) event_base_loop(client.base_, EVLOOP_ONCE);
  return std::move(*outcome);
}

}  // namespace kelvane
