// libFuzzer entry point for the HTTP endpoint: the input is the raw bytes a
// client sends on one connection (request heads, bodies, several requests
// kept alive, anything). One endpoint serves the whole run on a loopback
// port of its own loop; its control API is a stand-in that answers every
// request at once. Each input connects, writes its bytes, lets the loop turn
// a few times, shuts down its write side and reads until the server closes
// the connection or kMaxTurns turns (or kMaxWait) pass.
//
// Two clients may call: "full" (every tool) and "reader" (read-only, two
// tools); destructive calls wait for confirmation. Besides crashes and
// sanitizer reports it traps on broken invariants:
//   - what came back is a sequence of whole HTTP responses: a status line
//     "HTTP/1.1 " whatever version the request named, with a three-digit
//     status, header lines, and exactly Content-Length body bytes (none
//     after a 1xx status); without a length, the answer to a HEAD, with no
//     body: the next answer or the end follows its head at once. An answer
//     to a HEAD that carries a body anyway breaks the framing of the
//     connection; only when the server did not close the connection may
//     the last answer be cut short;
//   - a body sent as application/json is one JSON-RPC message on one line:
//     an object with "jsonrpc":"2.0", an "id", and one of "result" and
//     "error", then a line feed;
//   - no request reaches the control API unless the input holds a client's
//     token, and none that is not a GET when it holds only the reader's;
//   - no response holds a client's token, unless the input holds a piece of
//     it outside its Authorization lines (a body may be echoed back).
//
// The endpoint writes a line per request on standard error: run with
// -close_fd_mask=2 (scripts/run-fuzzers does) to keep the log short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "client/url.h"
#include "fuzz_check.h"
#include "loop/event_loop.h"
#include "protocol/call_scheduler.h"
#include "protocol/call_services.h"
#include "protocol/confirm_settings.h"
#include "protocol/tool_access.h"
#include "support/session_harness.h"
#include "transport/http_auth.h"
#include "transport/http_server.h"
#include "transport/http_settings.h"

namespace {

using fuzzcheck::require;
using kelvane::APIReply;
using kelvane::APIRequest;
using kelvane::Status;

constexpr std::string_view kFullToken = "fuzz-full-7c1e9a40b2d65f38e9a0c4b1";
constexpr std::string_view kReaderToken = "fuzz-reader-3f8b2d0a61c94e7d5a2c";
constexpr std::array<std::string_view, 2> kTokens = {kFullToken, kReaderToken};
// A token echoed from the input is not a leak; a piece this long is enough
// to tell that the input carried it.
constexpr std::size_t kTokenPieceBytes = 8;

// Turns of the loop before the write side is shut down, so that most calls
// are answered before the client is seen to leave; then the bound on waiting
// for the server to close the connection.
constexpr int kTurnsBeforeShutdown = 16;
constexpr int kMaxTurns = 200;
constexpr std::chrono::seconds kMaxWait{1};
// The bound on waiting for the endpoint to accept a connection (it stops
// accepting while it holds kMaxOpenConnections, or has no descriptor left).
constexpr std::chrono::seconds kMaxAcceptWait{kelvane::kRequestArrivalSeconds + 3};

const std::string kStandInBody = R"([{"name":"shop","status":"running"}])";

struct StandInRecord {
  int calls = 0;
  int nonGetCalls = 0;
};

StandInRecord record;

Status answer(const APIRequest& request, APIReply& reply) {
  ++record.calls;
  if (!request.method.empty() && request.method != "GET") ++record.nonGetCalls;
  reply.status = 200;
  reply.body = kStandInBody;
  return Status::OK();
}

kelvane::HTTPClient makeClient(std::string name, std::string_view token, bool readOnly,
                               std::optional<std::set<std::string, std::less<>>> tools) {
  kelvane::HTTPClient client;
  client.name = std::move(name);
  client.tokenHash = kelvane::hashToken(token);
  client.readOnly = readOnly;
  client.tools = std::move(tools);
  return client;
}

// Everything the endpoint needs, made once and kept for the whole run.
struct Endpoint {
  kelvane::EventBase base = kelvane::makeEventBase(false);
  kelvane::testing::StandInPort port{base.get(), &answer};
  kelvane::HTTPSettings settings;
  kelvane::ConfirmSettings confirm{kelvane::ConfirmMode::Destructive, std::chrono::seconds(300), std::string(32, 'k')};
  kelvane::CallServices calls{port, kelvane::kDefaultMaxCalls, confirm};
  std::optional<kelvane::StaticTokens> clients;
  std::optional<kelvane::HTTPEndpoint> http;

  Endpoint() {
    settings.listen = {"127.0.0.1", 0, true};
    settings.clients.push_back(makeClient("full", kFullToken, false, std::nullopt));
    settings.clients.push_back(
        makeClient("reader", kReaderToken, true, std::set<std::string, std::less<>>{"list_apps", "app_logs"}));
    clients.emplace(settings.clients, kelvane::ToolAccess());
    http.emplace(base.get(), settings, *clients, calls.dispatcher(), nullptr);
    require(http->listen(settings.listen, false).ok());
  }
};

Endpoint& endpoint() {
  static Endpoint* made = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new Endpoint();
  }();
  return *made;
}

// ---- Reading what came back ---------------------------------------------------

// `lowerPrefix` in lower case.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  return kelvane::asciiLower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

// The value of header `name` (in lower case) in a response head's header
// lines, if present.
std::optional<std::string_view> headerValue(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (startsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      return kelvane::trimSpace(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// A JSON-RPC message on one line: {"jsonrpc":"2.0","id":…, and "result" or "error"}.
void checkRPCBody(std::string_view body) {
  require(!body.empty() && body.find('\n') == body.size() - 1);
  const std::optional<kelvane::JSONValue> value = kelvane::parseJSON(body.substr(0, body.size() - 1));
  require(value && value->isObject());
  const kelvane::JSONObject& object = value->asObject();
  const auto version = object.find("jsonrpc");
  require(version != object.end() && version->second.isString() && version->second.asString() == "2.0");
  require(object.contains("id"));
  require(object.contains("result") != object.contains("error"));
}

// Checks one response at the front of `out` and returns its length; 0 when
// `out` holds only the start of one. `closed`: the server closed the
// connection after `out`.
std::size_t checkResponse(std::string_view out, bool closed) {
  const std::size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  const std::string_view head = out.substr(0, headEnd);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  const std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  require(statusLine.starts_with("HTTP/1.1 "));
  const std::size_t versionEnd = statusLine.find(' ');
  require(versionEnd != std::string_view::npos && versionEnd > 5 && statusLine.size() >= versionEnd + 5 &&
          statusLine[versionEnd + 4] == ' ');
  for (char c : statusLine.substr(5, versionEnd - 5)) require(c > ' ' && c < 0x7f);
  int status = 0;
  for (char c : statusLine.substr(versionEnd + 1, 3)) {
    require(kelvane::isAsciiDigit(c));
    status = status * 10 + (c - '0');
  }
  require(status >= 100 && status <= 599);
  for (std::string_view rest = headers; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    require(colon != std::string_view::npos && colon > 0);
  }
  const std::size_t bodyStart = headEnd + 4;
  if (status < 200) return bodyStart;

  const std::optional<std::string_view> type = headerValue(headers, "content-type");
  const std::optional<std::string_view> length = headerValue(headers, "content-length");
  const std::string_view after = out.substr(bodyStart);
  if (!length) {
    // An answer to HEAD, whatever its status: no length and no body, so the
    // next answer or the end follows the head at once. (A body of ours
    // starts with '{' or a letter, never with "HTTP/".)
    if (after.empty() || after.starts_with("HTTP/")) return bodyStart;
    // Else only the start of the next answer may be there yet.
    require(!closed && std::string_view("HTTP/").starts_with(after));
    return 0;
  }
  require(!length->empty() && length->size() <= 9);
  std::size_t bodyBytes = 0;
  for (char c : *length) {
    require(kelvane::isAsciiDigit(c));
    bodyBytes = bodyBytes * 10 + static_cast<std::size_t>(c - '0');
  }
  if (after.size() < bodyBytes) return 0;
  if (type == "application/json") checkRPCBody(after.substr(0, bodyBytes));
  return bodyStart + bodyBytes;
}

void checkResponses(std::string_view out, bool closed) {
  while (!out.empty()) {
    const std::size_t length = checkResponse(out, closed);
    if (length == 0) {
      require(!closed);
      return;
    }
    out.remove_prefix(length);
  }
}

// ---- What the input holds ----------------------------------------------------------

// The input without its Authorization header lines.
std::string withoutAuthorization(std::string_view input) {
  std::string rest;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    if (!startsWithNoCase(line, "authorization:")) rest += line;
  }
  return rest;
}

bool holdsPieceOf(std::string_view text, std::string_view token) {
  for (std::size_t at = 0; at + kTokenPieceBytes <= token.size(); ++at) {
    if (text.find(token.substr(at, kTokenPieceBytes)) != std::string_view::npos) return true;
  }
  return false;
}

// ---- One connection --------------------------------------------------------------

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  require(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int made = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  require(made == 0 || errno == EINPROGRESS);
  return fd;
}

// Reads what is there; false once the server has closed the connection.
bool drain(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // A reset is the server closing too.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void turn(Endpoint& at) { event_base_loop(at.base.get(), EVLOOP_ONCE | EVLOOP_NONBLOCK); }

// Events the loop waits for or is about to run: the listener, and each open
// connection's and timer's.
int pendingEvents(Endpoint& at) {
  return event_base_get_num_events(at.base.get(), EVENT_BASE_COUNT_ADDED | EVENT_BASE_COUNT_ACTIVE);
}

// Turns the loop until the server has accepted a new connection: it then
// watches more events than the `before` it watched when the loop was idle.
// Input sent before would sit in the listen queue and be served during a
// later input, whose counts it would spoil.
void awaitAccepted(Endpoint& at, int before) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxAcceptWait;
  while (pendingEvents(at) <= before && std::chrono::steady_clock::now() < deadline) {
    // Blocks until the listener, or the endpoint's recount while it is
    // full, has something to do.
    if (event_base_loop(at.base.get(), EVLOOP_ONCE) != 0) break;
  }
}

// Sends `input` on a new connection; returns everything that came back and
// whether the server closed the connection. `before`: the events the idle
// loop watches.
std::pair<std::string, bool> sendAndRead(Endpoint& at, std::string_view input, int before) {
  const int fd = connectTo(at.http->port());
  awaitAccepted(at, before);
  std::string out;
  bool open = true;
  while (!input.empty() && open) {
    const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // the server closed the connection while the input was still going out
    }
    turn(at);
    open = drain(fd, out);
  }
  for (int i = 0; i < kTurnsBeforeShutdown && open; ++i) {
    turn(at);
    open = drain(fd, out);
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  for (int i = 0; i < kMaxTurns && open && std::chrono::steady_clock::now() < deadline; ++i) {
    turn(at);
    open = drain(fd, out);
  }
  ::close(fd);
  return {std::move(out), !open};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Endpoint& at = endpoint();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  record = {};
  const int before = pendingEvents(at);
  const auto [out, closed] = sendAndRead(at, input, before);
  // Everything this input started counts for it, even what ends after the
  // client has gone (a legacy call runs to its end; requests read before
  // are still served): the loop turns until the server has let the
  // connection go and no call is left.
  for (int i = 0; i < kMaxTurns && (pendingEvents(at) > before || at.calls.scheduler().inFlight() > 0 ||
                                    at.calls.scheduler().waiting() > 0);
       ++i) {
    turn(at);
  }

  checkResponses(out, closed);

  const bool full = input.find(kFullToken) != std::string_view::npos;
  const bool reader = input.find(kReaderToken) != std::string_view::npos;
  if (!full && !reader) require(record.calls == 0);
  if (!full) require(record.nonGetCalls == 0);

  const std::string rest = withoutAuthorization(input);
  for (std::string_view token : kTokens) {
    if (!holdsPieceOf(rest, token)) require(out.find(token) == std::string::npos);
  }
  return 0;
}
