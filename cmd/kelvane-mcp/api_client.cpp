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
//
// Where curl would act on a peer's fault as if nothing were wrong, hooks hold
// it back: a request is never sent a second time on curl's own initiative
// unless it is a GET, an idle connection that received bytes is cut before it
// can serve again, a gzip body must reach the end of its stream, a TLS body
// that ends at the close must end with close_notify, an HTTP/2 stream must end
// with END_STREAM, and a response head must frame its body unambiguously.
#include "api_client.h"

#define ZLIB_CONST
#include <curl/curl.h>
#include <dlfcn.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "proxy.h"
#include "redirect.h"
#include "text.h"
#include "url.h"
#include "version.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The drive loop wakes at least this often to check the TLS handshake limit.
constexpr int kPollSliceMs = 200;
// curl ends every hop by its own time-out; this margin only guards against a
// transfer that curl fails to end.
constexpr Millis kDriveGrace{2'000};

constexpr long kKeepAliveSeconds = 30;
constexpr std::size_t kMaxIdleConnections = 100;

// Of a redirect's own body only this much is read, so that its connection
// can serve the next hop; a longer body costs the connection instead.
constexpr std::size_t kRedirectBodySlurpBytes = 2048;

constexpr const char* kHeadTimeoutCause =
    "timeout reached (client time-out exceeded while awaiting response headers)";
constexpr const char* kBodyTimeoutCause =
    "timeout reached while reading the body (client time-out or cancellation while reading body)";
constexpr const char* kTLSTimeoutCause = "TLS handshake timeout";
constexpr const char* kInvalidTokenCause = "invalid value for the \"Authorization\" header";
constexpr const char* kResendRefusedCause =
    "connection lost before any response arrived (the request is not sent again)";
constexpr const char* kSwitchingProtocolsCause =
    "unexpected 101 Switching Protocols answer (no protocol switch was asked for)";
constexpr const char* kNoFinalResponseCause = "the exchange ended without a final response";
constexpr const char* kGzipCutCause = "gzip body cut off before the end of its stream";
constexpr const char* kGzipTrailingCause = "invalid gzip body: data after the end of the stream";
constexpr const char* kTLSCutCause = "TLS connection closed without close_notify (the body may be cut off)";
constexpr const char* kH2CutCause = "HTTP/2 stream ended without END_STREAM (reset or protocol error)";

// zlib's window size plus 32: a gzip or a zlib header, as curl accepted.
constexpr int kGzipWindowBits = 15 + 32;
constexpr std::size_t kInflateChunkBytes = 16 * 1024;
// Sockets watched for stray bytes while idle; beyond this many, curl's own
// liveness check alone guards a connection.
constexpr std::size_t kWatchedSockets = 2 * kMaxIdleConnections;
// What is read away from a connection that is being cut; the rest is dropped
// with it.
constexpr int kRetireDrainReads = 16;
constexpr std::size_t kRetireDrainBytes = 4096;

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

// The one multi handle of the process, made on first use and kept to the
// end; null when curl could not be set up.
CURLM* sharedMulti() {
  static CURLM* const multi = []() -> CURLM* {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    CURLM* made = curl_multi_init();
    if (made != nullptr) curl_multi_setopt(made, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections));
    return made;
  }();
  return multi;
}

std::string_view trimHeaderValue(std::string_view value) { return trimBytes(value, " \t\r\n"); }

// A header value may hold any byte but the control characters other than tab.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

curl_off_t infoMicros(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return value;
}

bool isConnectedTCP(curl_socket_t fd) {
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
  bool overdue(CURL* easy, Millis limit) {
    if (infoMicros(easy, CURLINFO_APPCONNECT_TIME_T) != 0 ||
        infoMicros(easy, CURLINFO_PRETRANSFER_TIME_T) != 0) {
      return false;
    }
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

// The sockets of the process's connections. Between requests every one of
// them is idle, and bytes that arrive on an idle HTTP/1 connection are a late
// or unsolicited answer, or the peer's close: read as the answer to the next
// request, they would cross calls. curl 7.88 names a transfer's socket only
// after the transfer, so the sockets are known here from the moment they are
// opened, and checked before each request.
class ConnectionSockets {
 public:
  void opened(curl_socket_t fd) {
    Entry* slot = find(fd);
    if (slot == nullptr) slot = find(CURL_SOCKET_BAD);
    if (slot != nullptr) *slot = Entry{fd, false};
  }

  void closed(curl_socket_t fd) {
    if (Entry* slot = find(fd)) *slot = Entry{};
  }

  // An HTTP/2 connection may receive frames while idle; curl reads them in
  // its own check before reuse.
  void markMultiplexed(curl_socket_t fd) {
    if (Entry* slot = find(fd)) slot->multiplexed = true;
  }

  // Cuts every idle HTTP/1 connection that holds bytes or an end of stream,
  // so that curl's liveness check, which only peeks, finds it closed and
  // drops it (over TLS that check counts pending bytes as life).
  void retireStale() {
    for (Entry& entry : entries_) {
      if (entry.fd == CURL_SOCKET_BAD || entry.multiplexed) continue;
      if (heldBytes(entry.fd) && isConnectedTCP(entry.fd)) retire(entry.fd);
    }
  }

 private:
  struct Entry {
    curl_socket_t fd = CURL_SOCKET_BAD;
    bool multiplexed = false;
  };

  Entry* find(curl_socket_t fd) {
    auto* it = std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
    return it == entries_.end() ? nullptr : &*it;
  }

  // Data, an end of stream or an error: anything but "nothing yet".
  static bool heldBytes(curl_socket_t fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // The stray bytes are read away first (a bounded amount): a peek must see
  // the end of the stream, not them.
  static void retire(curl_socket_t fd) {
    std::array<char, kRetireDrainBytes> sink{};
    for (int reads = 0; reads < kRetireDrainReads; ++reads) {
      if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  std::array<Entry, kWatchedSockets> entries_{};
};

ConnectionSockets& connectionSockets() {
  static ConnectionSockets sockets;
  return sockets;
}

// curl sends a request once more by itself when a reused connection dies
// before any byte of the answer, POST and DELETE included, though the server
// may have acted on the first. Only a GET may go again: once, on a new
// connection, after a reused one failed.
struct SendGuard {
  bool mayResend = false;  // the request is a GET
  int sends = 0;
  long connectsAtLastSend = 0;
  bool lastOnReused = false;
  bool refused = false;  // curl wanted to send it again and was stopped

  // `connects`: how many connections the transfer has opened so far.
  bool admit(long connects) {
    const bool onNew = connects > connectsAtLastSend;
    if (sends > 0 && !(mayResend && sends == 1 && lastOnReused && onNew)) {
      refused = true;
      return false;
    }
    ++sends;
    lastOnReused = !onNew;
    connectsAtLastSend = connects;
    return true;
  }
};

// A gzip body, decoded as it arrives. zlib reports where the stream ends, so
// a stream that stops short or carries more after its end is told apart from
// a whole one.
class GzipBody {
 public:
  GzipBody() = default;
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;
  ~GzipBody() {
    if (started_) inflateEnd(&stream_);
  }

  // Decodes `encoded` and hands each decoded piece to `take`, which returns
  // false to stop. Returns false when decoding stops, on `take`'s word or on
  // a malformed stream (then fault() says why).
  template <typename Take>
  bool feed(std::string_view encoded, Take&& take) {
    if (encoded.empty()) return true;
    if (ended_) return fail(kGzipTrailingCause);
    if (!started_) {
      if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) return fail("cannot start the gzip decoder");
      started_ = true;
    }
    stream_.next_in = reinterpret_cast<const Bytef*>(encoded.data());
    stream_.avail_in = static_cast<uInt>(encoded.size());
    std::array<char, kInflateChunkBytes> out;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = out.size() - stream_.avail_out;
      if (produced > 0 && !take(std::string_view(out.data(), produced))) return false;
      if (status == Z_STREAM_END) {
        ended_ = true;
        return stream_.avail_in == 0 || fail(kGzipTrailingCause);
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return fail(zlibCause(status));
      if (stream_.avail_out != 0) return true;  // the input is used up
    }
  }

  // Encoded bytes arrived, but not the end of their stream.
  bool cutOff() const { return started_ && !ended_; }
  const std::string& fault() const { return fault_; }

 private:
  bool fail(std::string cause) {
    fault_ = std::move(cause);
    return false;
  }

  std::string zlibCause(int status) const {
    if (stream_.msg != nullptr) return std::string("invalid gzip body: ") + stream_.msg;
    if (status == Z_NEED_DICT) return "invalid gzip body: a preset dictionary is needed";
    return "invalid gzip body: " + std::string(zError(status));
  }

  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::string fault_;
};

// The client asks for gzip alone; "identity" layers are no coding at all.
// A body in any other coding is handed on as it came.
bool isGzipOnly(std::string_view codings) {
  int gzipLayers = 0;
  for (std::size_t start = 0; start < codings.size();) {
    const std::size_t comma = std::min(codings.find(',', start), codings.size());
    const std::string coding = asciiLower(trimHeaderValue(codings.substr(start, comma - start)));
    start = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    if (coding != "gzip" && coding != "x-gzip") return false;
    ++gzipLayers;
  }
  return gzipLayers == 1;
}

// A proxy that does not parse never reaches curl, whose refusal would quote
// it, password and all. Empty when the proxy may be used.
std::string refusalOfProxy(const std::string& proxy) {
  if (proxy.empty()) return {};
  const Result<URL> parsed = parseURL(proxy);
  if (parsed.ok() && !parsed.value().host.empty()) return {};
  return "invalid proxy URL " + unparsableURL(proxy, parsed.ok() ? "no host in proxy URL" : parsed.status().message());
}

// The fields of the response head being read that this client looks at.
struct HeadFields {
  bool http1 = false;    // the status line names HTTP/1.x
  bool hasLocation = false;
  std::string location;  // the first "Location" value
  std::optional<curl_off_t> contentLength;
  std::string contentEncoding;   // every value, each followed by ","
  std::string transferEncoding;  // likewise
};

// Over HTTP/1, a body with neither a length nor chunks ends where the
// connection closes.
bool bodyEndsAtClose(const HeadFields& head, long status) {
  if (!head.http1 || head.contentLength || status == 204 || status == 304) return false;
  const std::string codings = asciiLower(head.transferEncoding);
  const std::size_t last = codings.find_last_not_of(", \t");
  return last == std::string::npos || !std::string_view(codings).substr(0, last + 1).ends_with("chunked");
}

// The TLS sessions that received close_notify during the current hop. The
// alert is seen by OpenSSL's info callback on the connection's context; curl
// itself takes a close without it for a clean end.
class CloseNotices {
 public:
  void clear() { count_ = 0; }
  void noted(const SSL* tls) {
    if (count_ < seen_.size()) seen_[count_++] = tls;
  }
  bool received(const SSL* tls) const {
    return std::find(seen_.begin(), seen_.begin() + count_, tls) != seen_.begin() + count_;
  }

 private:
  std::array<const SSL*, 4> seen_{};  // the control API's session and a proxy's
  std::size_t count_ = 0;
};

CloseNotices& closeNotices() {
  static CloseNotices notices;
  return notices;
}

void onTLSInfo(const SSL* tls, int where, int alert) {
  const bool readAlert = (where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT;
  if (readAlert && (alert & 0xff) == SSL_AD_CLOSE_NOTIFY) closeNotices().noted(tls);
}

// What the frames of the current hop's HTTP/2 stream showed. curl takes a
// stream reset with NO_ERROR, or a session ended by a framing error, for the
// end of the response, though its stream never saw END_STREAM; only the
// frames tell, and curl hands none of them out. Its frame callback is
// wrapped instead (at the end of this file) and reports here first. A hop
// whose frames were not seen at all (the wrapper not in place) is not judged.
class StreamEnds {
 public:
  void clear() { seen_ = ended_ = false; }
  void noted(const nghttp2_frame& frame) {
    if (frame.hd.stream_id <= 0) return;  // the connection's own frames
    seen_ = true;
    const bool mayEnd = frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS;
    if (mayEnd && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) ended_ = true;
  }
  // Frames of a stream arrived, but none that ended it.
  bool cutOff() const { return seen_ && !ended_; }

 private:
  bool seen_ = false;
  bool ended_ = false;
};

StreamEnds& streamEnds() {
  static StreamEnds ends;
  return ends;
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

// What one hop brought back. The callbacks fill it while curl runs.
struct Reception {
  CURL* easy = nullptr;
  long status = 0;
  bool headDone = false;   // a final (non-1xx) response head arrived whole
  bool follow = false;     // that head is a redirect this client follows
  HeadFields fields;       // of the last head
  bool gzip = false;       // the final head names gzip as the body's coding
  GzipBody gunzip;
  bool endsAtClose = false;  // the final head leaves the body's end to the close
  const SSL* tls = nullptr;  // the TLS session the answer came through
  std::string* body = nullptr;  // the session's reply body; at most kMaxReplyBytes, decoded
  bool limitReached = false;
  std::size_t skipped = 0; // bytes of a followed redirect's body
  HandshakeWatch watch;
  SendGuard guard;
  std::string proxy;       // as handed to curl, which may quote it
  std::string fault;       // what this client found wrong; when set, the cause
  bool tlsTooSlow = false;
  bool connectBound = false;  // the connect limit was shorter than the hop's
  bool requestStarted = false;  // connected, and the request under way
  CURLcode code = CURLE_OK;
  char curlError[CURL_ERROR_SIZE] = {};

  bool transferFailed() const { return (code != CURLE_OK || !fault.empty()) && !limitReached; }

  // Returns false to stop the transfer.
  bool takeHeaderLine(std::string_view line) {
    if (headDone) return true;  // trailers after the body change nothing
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
    if (isHTTP2(easy) && streamEnds().cutOff()) {
      fault = kH2CutCause;
    } else if (gzip && gunzip.cutOff()) {
      fault = kGzipCutCause;
    } else if (endsAtClose && tls != nullptr && !closeNotices().received(tls)) {
      fault = kTLSCutCause;
    }
  }

 private:
  bool endHead() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // After a 101 the connection no longer speaks HTTP; stopping here makes
    // curl close it.
    if (status == 101) return refuse(kSwitchingProtocolsCause);
    headDone = status >= 200;
    follow = headDone && isFollowedRedirect(status, fields.location);
    gzip = headDone && isGzipOnly(fields.contentEncoding);
    endsAtClose = headDone && bodyEndsAtClose(fields, status);
    tls = tlsSessionOf(easy);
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
      return refuse("conflicting \"Content-Length\" headers " + std::to_string(*fields.contentLength) +
                    " and " + std::to_string(length));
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
    static_cast<Reception*>(user)->watch.opened(fd);
    connectionSockets().opened(fd);
  }
  return fd;
}

// curl keeps this callback with the connection, which may outlive the hop
// that opened it: it uses no hop data.
int onCloseSocket(void*, curl_socket_t fd) {
  connectionSockets().closed(fd);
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
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), onTLSInfo);
  return CURLE_OK;
}

// Runs one easy handle on the shared multi handle until it is done, the TLS
// handshake overstays `handshakeLimit`, or the guard time passes. Leaves the
// outcome in `rx`.
void drive(CURLM* multi, CURL* easy, Reception& rx, Clock::time_point guard, Millis handshakeLimit) {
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
    if (rx.watch.overdue(easy, handshakeLimit)) {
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

// curl counts a connection's idle time in whole seconds: a limit is rounded
// up, and is never below one second.
long idleSeconds(Millis limit) {
  return std::max(1L, static_cast<long>((limit.count() + 999) / 1000));
}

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

// Remembers which pooled connection speaks HTTP/2, once its transfer is over
// and curl names its socket.
void noteProtocol(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  if (isHTTP2(easy)) connectionSockets().markMultiplexed(fd);
}

// Sends one hop and receives its answer within `remaining`.
void performHop(const Hop& hop, const std::string& payload, const Config& config, Millis remaining,
                Reception& rx) {
  CURLM* multi = sharedMulti();
  EasyHandle easy(multi != nullptr ? curl_easy_init() : nullptr);
  HeaderList headers = buildHeaders(hop, config.apiToken);
  HeaderList proxyHeaders = buildProxyHeaders();
  if (!easy || !headers || !proxyHeaders) {
    rx.code = CURLE_OUT_OF_MEMORY;
    return;
  }
  rx.easy = easy.get();
  rx.connectBound = config.limits.connect < remaining;
  rx.guard.mayResend = hop.method == "GET";
  rx.proxy = chooseProxy(hop.url, config.proxies);
  if (std::string refusal = refusalOfProxy(rx.proxy); !refusal.empty()) {
    rx.fault = std::move(refusal);
    rx.code = CURLE_COULDNT_RESOLVE_PROXY;
    return;
  }
  Options opts(easy.get());
  opts.set(CURLOPT_ERRORBUFFER, rx.curlError);
  opts.text(CURLOPT_URL, hop.url.wireForm());
  setTransport(opts, rx.proxy, remaining, config);
  setMethodAndBody(opts, hop, payload);
  opts.set(CURLOPT_HTTPHEADER, headers.get());
  opts.set(CURLOPT_PROXYHEADER, proxyHeaders.get());
  opts.set(CURLOPT_HEADERFUNCTION, onHeader);
  opts.set(CURLOPT_HEADERDATA, &rx);
  opts.set(CURLOPT_WRITEFUNCTION, onBody);
  opts.set(CURLOPT_WRITEDATA, &rx);
  opts.set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  opts.set(CURLOPT_OPENSOCKETDATA, &rx);
  opts.set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  opts.set(CURLOPT_PREREQFUNCTION, onBeforeSend);
  opts.set(CURLOPT_PREREQDATA, &rx);
  opts.set(CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  if (opts.result() != CURLE_OK) {
    rx.code = opts.result();
    return;
  }
  connectionSockets().retireStale();
  closeNotices().clear();
  streamEnds().clear();
  drive(multi, easy.get(), rx, Clock::now() + remaining + kDriveGrace, config.limits.tlsHandshake);
  rx.requestStarted = infoMicros(easy.get(), CURLINFO_PRETRANSFER_TIME_T) != 0;
  rx.settle();
  noteProtocol(easy.get());
  rx.easy = nullptr;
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

// curl quotes a proxy it cannot use exactly as it was handed over.
std::string curlCause(const Reception& rx) {
  if (rx.code == CURLE_OK) return kNoFinalResponseCause;
  std::string cause = rx.curlError[0] != '\0' ? std::string(rx.curlError) : curl_easy_strerror(rx.code);
  return withMaskedURL(std::move(cause), rx.proxy);
}

// Why a hop brought no response head.
std::string causeBeforeHead(const Reception& rx) {
  if (!rx.fault.empty()) return rx.fault;
  if (rx.guard.refused) return kResendRefusedCause;
  if (rx.tlsTooSlow) return kTLSTimeoutCause;
  if (rx.code != CURLE_OPERATION_TIMEDOUT) return curlCause(rx);
  // curl reports its connect limit with the same code; when that limit was
  // the shorter one and no request had started, it is what struck.
  if (rx.connectBound && !rx.requestStarted) return curlCause(rx);
  return kHeadTimeoutCause;
}

// Why the body of a response that had arrived did not.
std::string causeWhileReading(const Reception& rx) {
  if (!rx.fault.empty()) return rx.fault;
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
  Exchange(const Config& config, Hop first, std::string payload, APIReply& reply)
      : config_(config), reply_(reply), chain_(std::move(first)), payload_(std::move(payload)) {}

  Status run() {
    for (;;) {
      const Hop& hop = chain_.current();
      if (std::string refusal = refusalOf(hop, config_.apiToken); !refusal.empty()) {
        return failedAt(hop, refusal);
      }
      const Millis remaining = std::chrono::duration_cast<Millis>(deadline_ - Clock::now());
      if (remaining <= Millis::zero()) return failedAt(hop, kHeadTimeoutCause);
      auto rx = std::make_unique<Reception>();
      rx->body = &reply_.body;
      performHop(hop, payload_, config_, remaining, *rx);
      if (!rx->headDone) return failedAt(hop, causeBeforeHead(*rx));
      if (!rx->follow) return finish(*rx);
      if (Status followed = chain_.follow(rx->status, rx->fields.location); !followed.ok()) return followed;
    }
  }

 private:
  Status failedAt(const Hop& hop, const std::string& cause) const {
    return clientError(chain_.firstMethod(), hop.url.redacted(), cause);
  }

  Status finish(const Reception& rx) const {
    reply_.status = rx.status;
    if (rx.transferFailed()) return Status::readError(causeWhileReading(rx));
    return Status::OK();
  }

  const Config& config_;
  APIReply& reply_;
  RedirectChain chain_;
  const std::string payload_;
  const Clock::time_point deadline_ = Clock::now() + config_.limits.exchange;
};

Status callOnce(const Config& config, const APIRequest& request, APIReply& reply) {
  std::string payload;
  if (request.body) writeJSON(payload, *request.body);
  const std::string joined = config.apiURL + request.path;
  Result<URL> parsed = parseURL(joined);
  if (!parsed.ok()) return Status::urlError("parse " + unparsableURL(joined, parsed.status().message()));
  Hop first;
  first.method = request.method.empty() ? std::string("GET") : request.method;
  first.url = std::move(parsed.value());
  first.withBody = request.body.has_value();
  Exchange exchange(config, std::move(first), std::move(payload), reply);
  return exchange.run();
}

}  // namespace

void prepareAPIClient() { static_cast<void>(sharedMulti()); }

Status callAPI(const Config& config, const APIRequest& request, APIReply& reply) {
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

// curl registers its frame callback with nghttp2 for every HTTP/2 connection
// it opens, through this function, which libcurl takes from the first object
// that defines it: this program. The registration is passed on to nghttp2
// with a wrapper that notes each frame before curl's callback sees it.
// Transfers run one at a time, so the notes always belong to the current hop.
namespace {

using FrameSetter = void (*)(nghttp2_session_callbacks*, nghttp2_on_frame_recv_callback);
nghttp2_on_frame_recv_callback wrappedFrameCallback = nullptr;

int noteFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  kelvane::streamEnds().noted(*frame);
  return wrappedFrameCallback(session, frame, user);
}

}  // namespace

extern "C" void nghttp2_session_callbacks_set_on_frame_recv_callback(nghttp2_session_callbacks* callbacks,
                                                                     nghttp2_on_frame_recv_callback callback) {
  static const auto realSetter = reinterpret_cast<FrameSetter>(
      dlsym(RTLD_NEXT, "nghttp2_session_callbacks_set_on_frame_recv_callback"));
  if (realSetter == nullptr) return;  // no nghttp2 loaded: nothing registers
  // Only one callback is wrapped (curl has one); any other goes on unwrapped.
  if (callback != nullptr && (wrappedFrameCallback == nullptr || wrappedFrameCallback == callback)) {
    wrappedFrameCallback = callback;
    callback = noteFrame;
  }
  realSetter(callbacks, callback);
}
