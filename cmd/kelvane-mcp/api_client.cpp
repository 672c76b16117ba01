// The control API client on libcurl.
//
// curl does much on its own that the control API must not see or that this
// client must decide itself, so every transfer is configured explicitly:
// redirects are followed here, hop by hop, not by curl; the proxy is chosen
// here and handed to curl (or none); curl's extra request headers are
// suppressed; and one deadline, kept here, spans every hop of a call.
//
// One process-wide multi handle owns the connection cache, so connections
// outlive a call and serve the next one. Each hop of a call runs on a fresh
// easy handle that is driven to completion on that multi handle with bounded
// waits and then removed again.
#include "api_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "proxy.h"
#include "text.h"
#include "url.h"
#include "version.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr Millis kExchangeLimit{60'000};  // the whole call, every hop included
constexpr Millis kConnectLimit{30'000};   // resolving and connecting, per connection
constexpr Millis kTlsHandshakeLimit{10'000};
// The drive loop wakes at least this often to check the TLS handshake limit.
constexpr int kPollSliceMs = 200;
// curl ends every hop by its own time-out; this margin only guards against a
// transfer that curl fails to end.
constexpr Millis kDriveGrace{2'000};

constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleConnectionSeconds = 90;

constexpr int kMaxRequests = 10;
// Of a redirect's own body only this much is read, so that its connection
// can serve the next hop; a longer body costs the connection instead.
constexpr std::size_t kRedirectBodySlurpBytes = 2048;

constexpr const char* kHeadTimeoutCause =
    "timeout reached (client time-out exceeded while awaiting response headers)";
constexpr const char* kBodyTimeoutCause =
    "timeout reached while reading the body (client time-out or cancellation while reading body)";
constexpr const char* kTlsTimeoutCause = "TLS handshake timeout";
constexpr const char* kInvalidTokenCause = "invalid value for the \"Authorization\" header";

// Request headers curl adds by itself unless told not to: an empty value
// removes them.
constexpr const char* kSuppressedHeaders[] = {"Accept:", "Content-Type:", "Expect:"};
// curl's "Proxy-Connection" goes into a CONNECT and into a request sent
// through a proxy unless the proxy's header list removes it.
constexpr const char* kSuppressedProxyHeader = "Proxy-Connection:";
// Methods that announce an empty body ("Content-Length: 0") when they carry
// none; every other method without a body sends no length at all.
constexpr std::string_view kLengthAlwaysMethods[] = {"POST", "PUT", "PATCH"};

struct LongOption {
  CURLoption option;
  long value;
};

// The settings every hop shares. Cookies stay off because no cookie file is
// ever named; verbose output stays off because it is never asked for.
constexpr LongOption kFixedOptions[] = {
    {CURLOPT_NOSIGNAL, 1L},
    {CURLOPT_NOPROGRESS, 1L},
    {CURLOPT_FOLLOWLOCATION, 0L},
    {CURLOPT_PATH_AS_IS, 1L},
    {CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS},
    {CURLOPT_TCP_KEEPALIVE, 1L},
    {CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds},
    {CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds},
    {CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds},
    {CURLOPT_DNS_CACHE_TIMEOUT, 0L},
    {CURLOPT_SSL_VERIFYPEER, 1L},
    {CURLOPT_SSL_VERIFYHOST, 2L},
    {CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
    {CURLOPT_PROXY_SSL_VERIFYHOST, 2L},
    {CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2},
    // The bearer token goes to the control API only, never into a CONNECT.
    {CURLOPT_HEADEROPT, CURLHEADER_SEPARATE},
    // A proxy's CONNECT answer is not the control API's response head.
    {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The one multi handle of the process, made on first use and kept to the
// end; null when curl could not be set up.
CURLM* sharedMulti() {
  static CURLM* const multi = []() -> CURLM* {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    CURLM* made = curl_multi_init();
    if (made != nullptr) curl_multi_setopt(made, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return made;
  }();
  return multi;
}

// The trust store named by the environment, read once.
struct TrustStore {
  std::string file = processEnv("SSL_CERT_FILE");
  std::string dir = processEnv("SSL_CERT_DIR");
};
const TrustStore& trustStore() {
  static const TrustStore store;
  return store;
}

std::string_view trimHeaderValue(std::string_view value) { return trimBytes(value, " \t\r\n"); }

// A header value may hold any byte but the control characters other than tab.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// "GET" becomes "Get": the method word that opens a client error.
std::string methodWord(std::string_view method) {
  if (method.empty()) return {};
  return std::string(1, method.front()) + asciiLower(method.substr(1));
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials may follow a redirect to the same host name (any port) or to a
// subdomain of it; an IPv6 literal only to itself.
bool keepsCredentials(const Url& first, const Url& target) {
  const std::string origin = first.hostname();
  const std::string dest = target.hostname();
  if (dest == origin) return true;
  if (dest.find_first_of(":%") != std::string::npos) return false;
  return dest.ends_with("." + origin);
}

curl_off_t infoMicros(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return value;
}

bool isConnectedTcp(curl_socket_t fd) {
  int domain = 0;
  socklen_t domainSize = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainSize) != 0) return false;
  if (domain != AF_INET && domain != AF_INET6) return false;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
}

// Enforces the TLS handshake limit. curl reports no time for a TCP
// connection that stands while its handshake is under way, so the sockets a
// hop opens are watched here; the clock starts when one of them connects.
// Through a proxy the tunnel's set-up counts towards the limit as well.
class HandshakeWatch {
 public:
  void opened(curl_socket_t fd) {
    if (count_ < fds_.size()) fds_[count_++] = fd;
  }

  // True once the handshake has overstayed its limit. A plain or a reused
  // connection starts its request at once and is never overdue.
  bool overdue(CURL* easy) {
    if (infoMicros(easy, CURLINFO_APPCONNECT_TIME_T) != 0 ||
        infoMicros(easy, CURLINFO_PRETRANSFER_TIME_T) != 0) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (!tcpUp_) {
      if (std::any_of(fds_.begin(), fds_.begin() + count_, isConnectedTcp)) tcpUp_ = now;
      return false;
    }
    return now - *tcpUp_ > kTlsHandshakeLimit;
  }

 private:
  std::array<curl_socket_t, 8> fds_{};  // happy eyeballs opens a few at most
  std::size_t count_ = 0;
  std::optional<Clock::time_point> tcpUp_;
};

// One request of a call: the first one, or a redirect's follow-up.
struct Hop {
  std::string method;
  Url url;
  bool withBody = false;
  bool withAuth = true;
  std::string referer;  // empty: none
};

// What one hop brought back. The callbacks fill it while curl runs.
struct Reception {
  CURL* easy = nullptr;
  long status = 0;
  bool headDone = false;   // a final (non-1xx) response head arrived whole
  bool follow = false;     // that head is a redirect this client follows
  bool hasLocation = false;
  std::string location;    // the first "Location" value of that head
  std::string* body = nullptr;  // the session's reply body; at most kMaxReplyBytes
  bool limitReached = false;
  std::size_t skipped = 0; // bytes of a followed redirect's body
  HandshakeWatch watch;
  bool tlsTooSlow = false;
  bool connectBound = false;  // the connect limit was shorter than the hop's
  bool requestStarted = false;  // connected, and the request under way
  CURLcode code = CURLE_OK;
  char curlError[CURL_ERROR_SIZE] = {};

  bool transferFailed() const { return code != CURLE_OK && !limitReached; }

  void takeHeaderLine(std::string_view line) {
    if (headDone) return;  // trailers after the body change nothing
    if (line.starts_with("HTTP/")) {  // a new response head begins
      hasLocation = false;
      location.clear();
      return;
    }
    const std::string_view content = trimHeaderValue(line);
    if (content.empty()) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      headDone = status >= 200;
      follow = headDone && isRedirectStatus(status) && hasLocation && !location.empty();
      return;
    }
    const std::size_t colon = content.find(':');
    if (hasLocation || colon == std::string_view::npos) return;
    if (asciiLower(content.substr(0, colon)) != "location") return;
    hasLocation = true;
    location = std::string(trimHeaderValue(content.substr(colon + 1)));
  }

  // Returns false to stop the transfer.
  bool takeBody(std::string_view data) {
    if (follow) {
      skipped += data.size();
      return skipped <= kRedirectBodySlurpBytes;
    }
    const std::size_t room = kMaxReplyBytes - body->size();
    body->append(data.substr(0, room));
    limitReached = data.size() > room;
    return !limitReached;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    static_cast<Reception*>(user)->takeHeaderLine(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    const bool more = static_cast<Reception*>(user)->takeBody(std::string_view(data, size * count));
    return more ? size * count : 0;
  } catch (...) {
    return 0;
  }
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Reception*>(user)->watch.opened(fd);
  return fd;
}

// Runs one easy handle on the shared multi handle until it is done, the TLS
// handshake overstays, or the guard time passes. Leaves the outcome in `rx`.
void drive(CURLM* multi, CURL* easy, Reception& rx, Clock::time_point guard) {
  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    rx.code = CURLE_FAILED_INIT;
    std::snprintf(rx.curlError, sizeof rx.curlError, "%s", curl_multi_strerror(added));
    return;
  }
  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rx.code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (performed != CURLM_OK) {
      rx.code = CURLE_RECV_ERROR;
      std::snprintf(rx.curlError, sizeof rx.curlError, "%s", curl_multi_strerror(performed));
      break;
    }
    if (rx.watch.overdue(easy)) {
      rx.tlsTooSlow = true;
      rx.code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (Clock::now() >= guard) {
      rx.code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
}

// Collects the first failure of a run of curl_easy_setopt calls.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
  }
  void text(CURLoption option, const std::string& value) { set(option, value.c_str()); }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

bool announcesEmptyBody(std::string_view method) {
  return std::find(std::begin(kLengthAlwaysMethods), std::end(kLengthAlwaysMethods), method) !=
         std::end(kLengthAlwaysMethods);
}

// The method and the body: a body is sent with its exact length and no
// content type; without one, some methods still announce a length of 0.
void setMethodAndBody(Options& opts, const Hop& hop, const std::string& payload) {
  static const std::string kNoBytes;
  if (hop.withBody || announcesEmptyBody(hop.method)) {
    const std::string& bytes = hop.withBody ? payload : kNoBytes;
    opts.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    opts.set(CURLOPT_POSTFIELDS, bytes.c_str());
    if (hop.method != "POST") opts.text(CURLOPT_CUSTOMREQUEST, hop.method);
    return;
  }
  opts.set(CURLOPT_HTTPGET, 1L);
  if (hop.method != "GET") opts.text(CURLOPT_CUSTOMREQUEST, hop.method);
}

std::string authorizationLine(std::string_view token) {
  return "Authorization: " + std::string(trimHeaderValue("Bearer " + std::string(token)));
}

// The request headers of one hop; null when the list cannot be built.
HeaderList buildHeaders(const Hop& hop, std::string_view token) {
  HeaderList list;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
  };
  for (const char* line : kSuppressedHeaders) {
    if (!append(line)) return nullptr;
  }
  if (hop.withAuth && !append(authorizationLine(token))) return nullptr;
  if (!hop.referer.empty() && !append("Referer: " + hop.referer)) return nullptr;
  return list;
}

// A CONNECT to a proxy carries none of the program's own headers.
HeaderList buildProxyHeaders() {
  return HeaderList(curl_slist_append(nullptr, kSuppressedProxyHeader));
}

void setTransport(Options& opts, const Hop& hop, Millis remaining) {
  for (const LongOption& fixed : kFixedOptions) opts.set(fixed.option, fixed.value);
  opts.set(CURLOPT_PROTOCOLS_STR, "http,https");
  opts.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opts.set(CURLOPT_USERAGENT, kUserAgent);
  opts.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // An empty proxy and an empty exception list keep curl from reading the
  // proxy variables itself; the choice made here is the only one.
  opts.text(CURLOPT_PROXY, chooseProxy(hop.url, processEnv));
  opts.set(CURLOPT_NOPROXY, "");
  const TrustStore& trust = trustStore();
  if (!trust.file.empty()) {
    opts.text(CURLOPT_CAINFO, trust.file);
    opts.text(CURLOPT_PROXY_CAINFO, trust.file);
  }
  if (!trust.dir.empty()) {
    opts.text(CURLOPT_CAPATH, trust.dir);
    opts.text(CURLOPT_PROXY_CAPATH, trust.dir);
  }
  opts.set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  opts.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, kConnectLimit).count()));
}

// Sends one hop and receives its answer within `remaining`.
void performHop(const Hop& hop, const std::string& payload, std::string_view token, Millis remaining,
                Reception& rx) {
  CURLM* multi = sharedMulti();
  EasyHandle easy(multi != nullptr ? curl_easy_init() : nullptr);
  HeaderList headers = buildHeaders(hop, token);
  HeaderList proxyHeaders = buildProxyHeaders();
  if (!easy || !headers || !proxyHeaders) {
    rx.code = CURLE_OUT_OF_MEMORY;
    return;
  }
  rx.easy = easy.get();
  rx.connectBound = kConnectLimit < remaining;
  Options opts(easy.get());
  opts.set(CURLOPT_ERRORBUFFER, rx.curlError);
  opts.text(CURLOPT_URL, hop.url.wireForm());
  setTransport(opts, hop, remaining);
  setMethodAndBody(opts, hop, payload);
  opts.set(CURLOPT_HTTPHEADER, headers.get());
  opts.set(CURLOPT_PROXYHEADER, proxyHeaders.get());
  opts.set(CURLOPT_HEADERFUNCTION, onHeader);
  opts.set(CURLOPT_HEADERDATA, &rx);
  opts.set(CURLOPT_WRITEFUNCTION, onBody);
  opts.set(CURLOPT_WRITEDATA, &rx);
  opts.set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  opts.set(CURLOPT_OPENSOCKETDATA, &rx);
  if (opts.result() != CURLE_OK) {
    rx.code = opts.result();
    return;
  }
  drive(multi, easy.get(), rx, Clock::now() + remaining + kDriveGrace);
  rx.requestStarted = infoMicros(easy.get(), CURLINFO_PRETRANSFER_TIME_T) != 0;
  rx.easy = nullptr;
}

std::string curlCause(const Reception& rx) {
  if (rx.curlError[0] != '\0') return rx.curlError;
  return curl_easy_strerror(rx.code);
}

// Why a hop brought no response head.
std::string causeBeforeHead(const Reception& rx) {
  if (rx.tlsTooSlow) return kTlsTimeoutCause;
  if (rx.code != CURLE_OPERATION_TIMEDOUT) return curlCause(rx);
  // curl reports its connect limit with the same code; when that limit was
  // the shorter one and no request had started, it is what struck.
  if (rx.connectBound && !rx.requestStarted) return curlCause(rx);
  return kHeadTimeoutCause;
}

// Why the body of a response that had arrived did not.
std::string causeWhileReading(const Reception& rx) {
  if (rx.code == CURLE_OPERATION_TIMEDOUT) return kBodyTimeoutCause;
  return curlCause(rx);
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

// One call: the first hop and the redirects it leads to, under one deadline.
class Exchange {
 public:
  Exchange(const Config& config, std::string_view method, Url url, std::string payload, bool withBody,
           ApiReply& reply)
      : config_(config), reply_(reply), methodWord_(methodWord(method)), first_(url),
        payload_(std::move(payload)) {
    hop_.method = std::string(method);
    hop_.url = std::move(url);
    hop_.withBody = withBody;
  }

  Status run() {
    for (int sent = 1;; ++sent) {
      if (std::string refusal = refusalOf(hop_, config_.apiToken); !refusal.empty()) {
        return clientError(hop_.url.redacted(), refusal);
      }
      const Millis remaining = std::chrono::duration_cast<Millis>(deadline_ - Clock::now());
      if (remaining <= Millis::zero()) return clientError(hop_.url.redacted(), kHeadTimeoutCause);
      auto rx = std::make_unique<Reception>();
      rx->body = &reply_.body;
      performHop(hop_, payload_, config_.apiToken, remaining, *rx);
      if (!rx->headDone) return clientError(hop_.url.redacted(), causeBeforeHead(*rx));
      if (!rx->follow) return finish(*rx);
      Result<Url> target = resolveReference(hop_.url, rx->location);
      if (!target.ok()) {
        return clientError(hop_.url.redacted(), "failed to parse Location header " +
                                                    quoteForMessage(rx->location) + ": " +
                                                    target.status().message());
      }
      if (sent == kMaxRequests) {
        return clientError(rx->location, "stopped after " + std::to_string(kMaxRequests) +
                                             " redirects");
      }
      advance(std::move(target.value()), rx->status);
    }
  }

 private:
  Status clientError(const std::string& urlText, const std::string& cause) const {
    return Status::clientError(methodWord_ + " " + quoteForMessage(urlText) + ": " + cause);
  }

  Status finish(const Reception& rx) const {
    reply_.status = rx.status;
    if (rx.transferFailed()) return Status::readError(causeWhileReading(rx));
    return Status::OK();
  }

  // Turns the current hop into the follow-up that a redirect asks for.
  void advance(Url target, long status) {
    if (status == 301 || status == 302 || status == 303) {  // a GET stays a GET
      hop_.method = "GET";
      hop_.withBody = false;
    }
    const bool downgrade = hop_.url.scheme == "https" && target.scheme == "http";
    if (downgrade || !keepsCredentials(first_, target)) authDropped_ = true;
    hop_.withAuth = !authDropped_;
    hop_.referer = downgrade ? std::string() : hop_.url.wireForm();
    hop_.url = std::move(target);
  }

  const Config& config_;
  ApiReply& reply_;
  const std::string methodWord_;
  const Url first_;
  const std::string payload_;
  const Clock::time_point deadline_ = Clock::now() + kExchangeLimit;
  Hop hop_;
  bool authDropped_ = false;
};

Status callOnce(const Config& config, const ApiRequest& request, ApiReply& reply) {
  std::string payload;
  if (request.body) writeJson(payload, *request.body);
  const std::string joined = config.apiURL + request.path;
  Result<Url> parsed = parseUrl(joined);
  if (!parsed.ok()) {
    return Status::urlError("parse " + quoteForMessage(joined) + ": " + parsed.status().message());
  }
  const std::string_view verb = request.method.empty() ? std::string_view("GET") : request.method;
  Exchange exchange(config, verb, std::move(parsed.value()), std::move(payload), request.body.has_value(),
                    reply);
  return exchange.run();
}

}  // namespace

void prepareApiClient() { static_cast<void>(sharedMulti()); }

Status callAPI(const Config& config, const ApiRequest& request, ApiReply& reply) {
  reply.status = 0;
  reply.body.clear();  // keeps its capacity for the next large reply
  Status outcome;
  try {
    outcome = callOnce(config, request, reply);
  } catch (...) {
    outcome = Status::clientError("out of memory");
  }
  if (!outcome.ok()) {
    reply.body.clear();  // the bytes read before a failure are dropped
    if (outcome.kind() != Status::Kind::ReadError) reply.status = 0;
  }
  return outcome;
}

}  // namespace kelvane
