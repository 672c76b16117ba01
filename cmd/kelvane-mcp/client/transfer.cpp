// curl does much on its own that the control API must not see or that this
// client must decide itself, so every transfer is configured explicitly:
// redirects are followed by the call, hop by hop, not by curl; the proxy is
// chosen here and handed to curl (or none); curl's extra request headers are
// suppressed; and the call's one deadline bounds every hop.
#include "client/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"
#include "client/api_types.h"
#include "client/gzip_body.h"
#include "client/h2_stream_watch.h"
#include "client/proxy.h"
#include "client/tls_close_notify.h"
#include "client/url.h"
#include "version.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The TLS handshake limit is checked this often while a hop connects.
constexpr Millis kHandshakeCheck{200};
// curl ends every hop by its own time-out; this margin only guards against a
// transfer that curl fails to end.
constexpr Millis kDriveGrace{2'000};

constexpr long kKeepAliveSeconds = 30;

// Of a redirect's own body only this much is read, so that its connection
// can serve the next hop; a longer body costs the connection instead.
constexpr std::size_t kRedirectBodySlurpBytes = 2048;

constexpr const char* kHeadTimeoutCause = "timeout reached (client time-out exceeded while awaiting response headers)";
constexpr const char* kBodyTimeoutCause =
    "timeout reached while reading the body (client time-out or cancellation while reading body)";
constexpr const char* kTLSTimeoutCause = "TLS handshake timeout";
constexpr const char* kResendRefusedCause =
    "connection lost before any response arrived (the request is not sent again)";
constexpr const char* kSwitchingProtocolsCause =
    "unexpected 101 Switching Protocols answer (no protocol switch was asked for)";
constexpr const char* kNoFinalResponseCause = "the exchange ended without a final response";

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
    // curl still asks for gzip, but hands the encoded body over: its decoder
    // cannot tell a stream that stops short from one that ended.
    {CURLOPT_HTTP_CONTENT_DECODING, 0L},
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::string_view trimHeaderValue(std::string_view value) { return trimBytes(value, " \t\r\n"); }

curl_off_t infoMicros(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return value;
}

bool isHTTP2(CURL* easy) {
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0;
}

// The TLS session of the transfer's connection; null over plain HTTP.
const SSL* tlsSessionOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return nullptr;
  if (info->backend != CURLSSLBACKEND_OPENSSL) return nullptr;
  return static_cast<const SSL*>(info->internals);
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

  // The request is under way, or the connection was plain or reused: the
  // handshake limit no longer applies.
  static bool past(CURL* easy) {
    return infoMicros(easy, CURLINFO_APPCONNECT_TIME_T) != 0 || infoMicros(easy, CURLINFO_PRETRANSFER_TIME_T) != 0;
  }

  // True once the handshake has overstayed its limit.
  bool overdue(CURL* easy, Millis limit) {
    if (past(easy)) return false;
    const Clock::time_point now = Clock::now();
    if (!tcpUp_) {
      if (std::any_of(fds_.begin(), fds_.begin() + count_, isConnectedTCP)) tcpUp_ = now;
      return false;
    }
    return now - *tcpUp_ > limit;
  }

 private:
  std::array<curl_socket_t, 8> fds_{};  // happy eyeballs opens a few at most
  std::size_t count_ = 0;
  std::optional<Clock::time_point> tcpUp_;
};

// The fields of the response head being read that this client looks at.
struct HeadFields {
  bool http1 = false;  // the status line names HTTP/1.x
  bool hasLocation = false;
  std::string location;  // the first "Location" value
  std::optional<curl_off_t> contentLength;
  std::string contentEncoding;   // every value, each followed by ","
  std::string transferEncoding;  // likewise
  std::string cacheControl;      // every value, joined by ","
};

// A proxy that does not parse never reaches curl, whose refusal would quote
// it, password and all. Empty when the proxy may be used.
std::string refusalOfProxy(const std::string& proxy) {
  if (proxy.empty()) return {};
  const Result<URL> parsed = parseURL(proxy);
  if (parsed.ok() && !parsed.value().host.empty()) return {};
  return "invalid proxy URL " + unparsableURL(proxy, parsed.ok() ? "no host in proxy URL" : parsed.status().message());
}

// `text` with every copy of `url` shown with its password masked.
std::string withMaskedURL(std::string text, const std::string& url) {
  const std::string masked = maskPassword(url);
  if (url.empty() || masked == url) return text;
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size())) {
    text.replace(at, url.size(), masked);
  }
  return text;
}

using Fault = Status::Fault;

struct CodeFault {
  CURLcode code;
  Fault fault;
};

// curl's codes by what the audit line calls them; a code not listed is
// "other".
constexpr CodeFault kCodeFaults[] = {
    {CURLE_OPERATION_TIMEDOUT, Fault::Timeout},
    {CURLE_COULDNT_RESOLVE_PROXY, Fault::Connection},
    {CURLE_COULDNT_RESOLVE_HOST, Fault::Connection},
    {CURLE_COULDNT_CONNECT, Fault::Connection},
    {CURLE_SEND_ERROR, Fault::Connection},
    {CURLE_RECV_ERROR, Fault::Connection},
    {CURLE_GOT_NOTHING, Fault::Connection},
    {CURLE_PARTIAL_FILE, Fault::Connection},
    {CURLE_SSL_CONNECT_ERROR, Fault::TLS},
    {CURLE_PEER_FAILED_VERIFICATION, Fault::TLS},
    {CURLE_SSL_CERTPROBLEM, Fault::TLS},
    {CURLE_SSL_CIPHER, Fault::TLS},
    {CURLE_SSL_CACERT_BADFILE, Fault::TLS},
    {CURLE_SSL_ISSUER_ERROR, Fault::TLS},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Fault::TLS},
    {CURLE_SSL_CRL_BADFILE, Fault::TLS},
    {CURLE_SSL_SHUTDOWN_FAILED, Fault::TLS},
    {CURLE_SSL_INVALIDCERTSTATUS, Fault::TLS},
    {CURLE_USE_SSL_FAILED, Fault::TLS},
    {CURLE_WEIRD_SERVER_REPLY, Fault::Protocol},
    {CURLE_HTTP2, Fault::Protocol},
    {CURLE_HTTP2_STREAM, Fault::Protocol},
    {CURLE_BAD_CONTENT_ENCODING, Fault::Protocol},
    {CURLE_UNSUPPORTED_PROTOCOL, Fault::Protocol},
    {CURLE_WRITE_ERROR, Fault::Protocol},
};

Fault faultOf(CURLcode code) {
  for (const CodeFault& row : kCodeFaults) {
    if (row.code == code) return row.fault;
  }
  return Fault::Other;
}

}  // namespace

// What one hop brought back. The callbacks fill it while curl runs.
struct Reception {
  CURL* easy = nullptr;
  ConnectionSockets* sockets = nullptr;
  long status = 0;
  bool headDone = false;  // a final (non-1xx) response head arrived whole
  bool follow = false;    // that head is a redirect this client follows
  HeadFields fields;      // of the last head
  bool gzip = false;      // the final head names gzip as the body's coding
  GzipBody gunzip;
  bool endsAtClose = false;     // the final head leaves the body's end to the close
  CloseNotice closeNotice;      // of the TLS session the answer came through; none over plain HTTP
  std::string* body = nullptr;  // the call's reply body; at most kMaxReplyBytes, decoded
  bool limitReached = false;
  std::size_t skipped = 0;  // bytes of a followed redirect's body
  HandshakeWatch watch;
  SendGuard guard;
  StreamEnds streamEnds;
  std::string proxy;                  // as handed to curl, which may quote it
  std::string fault;                  // what this client found wrong; when set, the cause
  Fault faultKind = Fault::Protocol;  // of `fault`
  bool tlsTooSlow = false;
  bool connectBound = false;    // the connect limit was shorter than the hop's
  bool requestStarted = false;  // connected, and the request under way
  CURLcode code = CURLE_OK;
  char curlError[CURL_ERROR_SIZE] = {};
  EasyHandle handle;
  HeaderList headers;
  HeaderList proxyHeaders;

  bool transferFailed() const { return (code != CURLE_OK || !fault.empty()) && !limitReached; }

  // Returns false to stop the transfer.
  bool takeHeaderLine(std::string_view line) {
    if (headDone) return true;        // trailers after the body change nothing
    if (line.starts_with("HTTP/")) {  // a new response head begins
      fields = HeadFields{};
      fields.http1 = line.starts_with("HTTP/1.");
      return true;
    }
    const std::string_view content = trimHeaderValue(line);
    if (content.empty()) return endHead();
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    return takeField(asciiLower(content.substr(0, colon)), trimHeaderValue(content.substr(colon + 1)));
  }

  // Returns false to stop the transfer.
  bool takeBody(std::string_view data) {
    if (follow) {
      skipped += data.size();
      return skipped <= kRedirectBodySlurpBytes;
    }
    if (!gzip) return keep(data);
    if (gunzip.feed(data, [this](std::string_view piece) { return keep(piece); })) return true;
    if (!limitReached) fault = gunzip.fault();
    return false;
  }

  // Once curl is done: a gzip stream that stopped short is a cut-off body,
  // even when the framing around it was whole; so is a TLS body that ended
  // at a close the peer did not announce, and an HTTP/2 stream that ended
  // without END_STREAM.
  void settle() {
    if (code != CURLE_OK || !headDone || follow) return;
    if (isHTTP2(easy) && streamEnds.cutOff()) {
      fault = kH2CutCause;
    } else if (gzip && gunzip.cutOff()) {
      fault = kGzipCutCause;
    } else if (endsAtClose && closeNotice && !*closeNotice) {
      fault = kTLSCutCause;
      faultKind = Fault::TLS;
    }
  }

  // curl quotes a proxy it cannot use exactly as it was handed over.
  std::string curlCause() const {
    if (code == CURLE_OK) return kNoFinalResponseCause;
    std::string cause = curlError[0] != '\0' ? std::string(curlError) : curl_easy_strerror(code);
    return withMaskedURL(std::move(cause), proxy);
  }

  // Why the hop brought no response head.
  std::string causeBeforeHead() const {
    if (!fault.empty()) return fault;
    if (guard.refused) return kResendRefusedCause;
    if (tlsTooSlow) return kTLSTimeoutCause;
    if (code != CURLE_OPERATION_TIMEDOUT) return curlCause();
    // curl reports its connect limit with the same code; when that limit was
    // the shorter one and no request had started, it is what struck.
    if (connectBound && !requestStarted) return curlCause();
    return kHeadTimeoutCause;
  }

  // Why the body of a response that had arrived did not.
  std::string causeWhileReading() const {
    if (!fault.empty()) return fault;
    if (code == CURLE_OPERATION_TIMEDOUT) return kBodyTimeoutCause;
    return curlCause();
  }

  // The kinds of the two causes above.
  Fault faultBeforeHead() const {
    if (!fault.empty()) return faultKind;
    if (guard.refused) return Fault::Connection;
    if (tlsTooSlow) return Fault::Timeout;
    if (code == CURLE_OK) return Fault::Protocol;
    return faultOf(code);
  }

  Fault faultWhileReading() const { return !fault.empty() ? faultKind : faultOf(code); }

 private:
  bool endHead() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // After a 101 the connection no longer speaks HTTP; stopping here makes
    // curl close it.
    if (status == 101) return refuse(kSwitchingProtocolsCause);
    headDone = status >= 200;
    follow = headDone && isFollowedRedirect(status, fields.location);
    gzip = headDone && isGzipOnly(fields.contentEncoding);
    endsAtClose =
        headDone && bodyEndsAtClose(fields.http1, fields.contentLength.has_value(), fields.transferEncoding, status);
    if (const SSL* tls = tlsSessionOf(easy)) closeNotice = closeNoticeOf(tls);
    if (headDone && !follow) reserveBody();
    return true;
  }

  // A body of announced length is received into room made once; a length
  // past the read limit gets no more room than the limit.
  void reserveBody() {
    if (!fields.contentLength) return;
    const auto announced = static_cast<std::size_t>(*fields.contentLength);
    body->reserve(std::min(announced, kMaxReplyBytes));
  }

  bool takeField(const std::string& name, std::string_view value) {
    if (name == "location" && !fields.hasLocation) {
      fields.hasLocation = true;
      fields.location = std::string(value);
    } else if (name == "content-length") {
      return takeContentLength(value);
    } else if (name == "content-encoding") {
      fields.contentEncoding.append(value).append(",");
    } else if (name == "transfer-encoding") {
      fields.transferEncoding.append(value).append(",");
    } else if (name == "cache-control") {
      if (!fields.cacheControl.empty()) fields.cacheControl += ',';
      fields.cacheControl.append(value);
    }
    return true;
  }

  // curl reads "1e3" as 1 and "0x10" as 0, and takes one of two different
  // lengths: either way the body's end would be a guess.
  bool takeContentLength(std::string_view value) {
    curl_off_t length = 0;
    const char* end = value.data() + value.size();
    const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), isAsciiDigit);
    if (!digitsOnly || std::from_chars(value.data(), end, length).ec != std::errc()) {
      return refuse("invalid \"Content-Length\" header " + quoteForMessage(value));
    }
    if (fields.contentLength && *fields.contentLength != length) {
      return refuse("conflicting \"Content-Length\" headers " + std::to_string(*fields.contentLength) + " and " +
                    std::to_string(length));
    }
    fields.contentLength = length;
    return true;
  }

  bool refuse(std::string cause) {
    fault = std::move(cause);
    return false;
  }

  bool keep(std::string_view data) {
    const std::size_t room = kMaxReplyBytes - body->size();
    body->append(data.substr(0, room));
    limitReached = data.size() > room;
    return !limitReached;
  }
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    const bool more = static_cast<Reception*>(user)->takeHeaderLine(std::string_view(data, size * count));
    return more ? size * count : 0;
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
  if (fd != CURL_SOCKET_BAD) {
    auto* rx = static_cast<Reception*>(user);
    rx->watch.opened(fd);
    rx->sockets->opened(fd);
  }
  return fd;
}

// curl keeps this callback with the connection, which may outlive the hop
// that opened it: its data is the pool's socket table, not the hop.
int onCloseSocket(void* sockets, curl_socket_t fd) {
  static_cast<ConnectionSockets*>(sockets)->closed(fd);
  return ::close(fd);
}

// Runs right before the request goes out, on a new or a reused connection,
// and again whenever curl means to send it once more.
int onBeforeSend(void* user, char*, char*, int, int) {
  auto* rx = static_cast<Reception*>(user);
  long connects = 0;
  curl_easy_getinfo(rx->easy, CURLINFO_NUM_CONNECTS, &connects);
  return rx->guard.admit(connects) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Each new TLS connection gets its own context from curl: the place to watch
// for close_notify.
CURLcode onSSLContext(CURL*, void* context, void*) {
  watchCloseNotify(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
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
HeaderList buildHeaders(const Hop& hop, std::string_view token, const std::vector<std::string>& extraLines) {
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
  for (const std::string& line : extraLines) {
    if (!append(line)) return nullptr;
  }
  return list;
}

// A CONNECT to a proxy carries none of the program's own headers.
HeaderList buildProxyHeaders() { return HeaderList(curl_slist_append(nullptr, kSuppressedProxyHeader)); }

// curl counts a connection's idle time in whole seconds: a limit is rounded
// up, and is never below one second.
long idleSeconds(Millis limit) { return std::max(1L, static_cast<long>((limit.count() + 999) / 1000)); }

void setTransport(Options& opts, const std::string& proxy, Millis remaining, const Config& config) {
  for (const LongOption& fixed : kFixedOptions) opts.set(fixed.option, fixed.value);
  opts.set(CURLOPT_PROTOCOLS_STR, "http,https");
  opts.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opts.set(CURLOPT_USERAGENT, kUserAgent);
  opts.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // An empty proxy and an empty exception list keep curl from reading the
  // proxy variables itself; the choice made here is the only one.
  opts.text(CURLOPT_PROXY, proxy);
  opts.set(CURLOPT_NOPROXY, "");
  if (!config.caFile.empty()) {
    opts.text(CURLOPT_CAINFO, config.caFile);
    opts.text(CURLOPT_PROXY_CAINFO, config.caFile);
  }
  if (!config.caDir.empty()) {
    opts.text(CURLOPT_CAPATH, config.caDir);
    opts.text(CURLOPT_PROXY_CAPATH, config.caDir);
  }
  opts.set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  opts.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, config.limits.connect).count()));
  opts.set(CURLOPT_MAXAGE_CONN, idleSeconds(config.limits.idleConnection));
}

}  // namespace

HopTransfer::HopTransfer(CurlDriver& driver, event_base* base, const Config& config, std::string& body,
                         std::function<void()> done)
    : driver_(driver),
      config_(config),
      done_(std::move(done)),
      rx_(std::make_unique<Reception>()),
      handshakeCheck_(base, [this] { checkHandshake(); }),
      guard_(base, [this] { end(CURLE_OPERATION_TIMEDOUT); }),
      deferredEnd_(base, [this] { done_(); }) {
  rx_->body = &body;
  rx_->sockets = &driver.sockets();
}

HopTransfer::~HopTransfer() { abort(); }

void HopTransfer::start(const Hop& hop, const std::string& payload, Millis remaining,
                        const std::vector<std::string>& extraHeaders) {
  Reception& rx = *rx_;
  auto failNow = [this](CURLcode code) {
    rx_->code = code;
    deferredEnd_.after(Millis(0));
  };
  if (!driver_.prepare()) return failNow(CURLE_FAILED_INIT);
  rx.handle.reset(curl_easy_init());
  rx.headers = buildHeaders(hop, config_.apiToken, extraHeaders);
  rx.proxyHeaders = buildProxyHeaders();
  if (!rx.handle || !rx.headers || !rx.proxyHeaders) return failNow(CURLE_OUT_OF_MEMORY);
  CURL* easy = rx.handle.get();
  rx.easy = easy;
  rx.connectBound = config_.limits.connect < remaining;
  rx.guard.mayResend = hop.method == "GET";
  rx.proxy = chooseProxy(hop.url, config_.proxies);
  if (std::string refusal = refusalOfProxy(rx.proxy); !refusal.empty()) {
    rx.fault = std::move(refusal);
    rx.faultKind = Fault::Request;
    return failNow(CURLE_COULDNT_RESOLVE_PROXY);
  }
  Options opts(easy);
  opts.set(CURLOPT_PRIVATE, static_cast<TransferOwner*>(this));
  opts.set(CURLOPT_ERRORBUFFER, rx.curlError);
  opts.text(CURLOPT_URL, hop.url.wireForm());
  setTransport(opts, rx.proxy, remaining, config_);
  setMethodAndBody(opts, hop, payload);
  opts.set(CURLOPT_HTTPHEADER, rx.headers.get());
  opts.set(CURLOPT_PROXYHEADER, rx.proxyHeaders.get());
  opts.set(CURLOPT_HEADERFUNCTION, onHeader);
  opts.set(CURLOPT_HEADERDATA, &rx);
  opts.set(CURLOPT_WRITEFUNCTION, onBody);
  opts.set(CURLOPT_WRITEDATA, &rx);
  opts.set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  opts.set(CURLOPT_OPENSOCKETDATA, &rx);
  opts.set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  opts.set(CURLOPT_CLOSESOCKETDATA, &driver_.sockets());
  opts.set(CURLOPT_PREREQFUNCTION, onBeforeSend);
  opts.set(CURLOPT_PREREQDATA, &rx);
  opts.set(CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  if (opts.result() != CURLE_OK) return failNow(opts.result());
  driver_.sockets().retireStale();
  if (CURLMcode added = driver_.add(easy); added != CURLM_OK) {
    std::snprintf(rx.curlError, sizeof rx.curlError, "%s", curl_multi_strerror(added));
    return failNow(CURLE_FAILED_INIT);
  }
  inMulti_ = true;
  guard_.after(remaining + kDriveGrace);
  handshakeCheck_.after(kHandshakeCheck);
}

void HopTransfer::checkHandshake() {
  if (!inMulti_ || HandshakeWatch::past(rx_->easy)) return;
  if (rx_->watch.overdue(rx_->easy, config_.limits.tlsHandshake)) {
    rx_->tlsTooSlow = true;
    return end(CURLE_OPERATION_TIMEDOUT);
  }
  handshakeCheck_.after(kHandshakeCheck);
}

void HopTransfer::transferDone(CURLcode code) { end(code); }

void HopTransfer::streamFrame(std::uint8_t type, std::uint8_t flags) { rx_->streamEnds.noted(type, flags); }

void HopTransfer::end(CURLcode code) {
  if (!inMulti_) return;
  Reception& rx = *rx_;
  rx.code = code;
  handshakeCheck_.cancel();
  guard_.cancel();
  driver_.remove(rx.easy);
  inMulti_ = false;
  rx.requestStarted = infoMicros(rx.easy, CURLINFO_PRETRANSFER_TIME_T) != 0;
  rx.settle();
  // Which pooled connection speaks HTTP/2 is known once its transfer is
  // over and curl names its socket.
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(rx.easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD && isHTTP2(rx.easy)) {
    driver_.sockets().markMultiplexed(fd);
  }
  done_();
}

void HopTransfer::abort() {
  handshakeCheck_.cancel();
  guard_.cancel();
  deferredEnd_.cancel();
  if (inMulti_) {
    driver_.remove(rx_->easy);
    inMulti_ = false;
  }
}

HopOutcome HopTransfer::outcome() const {
  const Reception& rx = *rx_;
  HopOutcome out;
  out.headDone = rx.headDone;
  out.follow = rx.follow;
  out.status = rx.status;
  out.location = rx.fields.location;
  out.cacheControl = rx.fields.cacheControl;
  out.cut = rx.limitReached;
  if (!rx.headDone) {
    out.cause = rx.causeBeforeHead();
    out.fault = rx.faultBeforeHead();
  } else if (rx.transferFailed()) {
    out.failed = true;
    out.cause = rx.causeWhileReading();
    out.fault = rx.faultWhileReading();
  }
  return out;
}

}  // namespace kelvane
