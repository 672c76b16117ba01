#include "transport/http_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane {
namespace {

// What framing made of a connection's bytes: each request whole, or the
// refusal that ended it, and how many bytes were used.
struct Framed {
  std::string requests;  // "METHOD target [name=value ...] body=<body> bytes=<n> keep-alive|close;" each
  int refusal = 0;
  std::string message;
  std::size_t used = 0;
};

std::string describe(const FramedRequest& request) {
  std::string text = request.method + " " + request.target;
  for (const HTTPHeader& header : request.head().headers) {
    text += " " + std::string(header.name) + "=" + std::string(header.value);
  }
  text += " body=" + request.body + " bytes=" + std::to_string(request.bodyBytes);
  return text + (request.keepAlive ? " keep-alive;" : " close;");
}

// Feeds `bytes` in pieces of `piece` bytes, as a connection might receive
// them, taking each request once it is whole, until one closes the
// connection.
Framed frame(std::string_view bytes, std::size_t piece) {
  RequestFramer framer;
  Framed framed;
  std::string_view pending;
  while (!bytes.empty() || !pending.empty()) {
    if (pending.empty()) {
      pending = bytes.substr(0, piece);
      bytes.remove_prefix(pending.size());
    }
    const std::size_t used = framer.feed(pending);
    pending.remove_prefix(used);
    framed.used += used;
    if (framer.state() == RequestFramer::State::Complete) {
      const FramedRequest request = framer.take();
      framed.requests += describe(request);
      // The connection closes after it: nothing more is framed.
      if (!request.keepAlive) return framed;
    } else if (framer.state() == RequestFramer::State::Refused) {
      framed.refusal = framer.refusal().status;
      framed.message = framer.refusal().message;
      return framed;
    } else if (used == 0 && !pending.empty()) {
      ADD_FAILURE() << "the framer used nothing of " << pending.size() << " bytes";
      return framed;
    }
  }
  return framed;
}

struct Case {
  std::string_view name;
  std::string bytes;
  std::string_view requests;
  int refusal;
  std::string_view message;
};

const Case kCases[] = {
    {"two requests", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /healthz?x HTTP/1.1\r\nHost: h\r\n\r\n",
     "POST /mcp Content-Length=2 body={} bytes=2 keep-alive;GET /healthz?x Host=h body= bytes=0 keep-alive;", 0, ""},
    {"chunked with extension and trailer",
     "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b\r\n{}\r\n1\r\n \r\n0\r\nX-T: 1\r\n\r\n",
     "POST /mcp Transfer-Encoding=chunked body={}  bytes=3 keep-alive;", 0, ""},
    {"http 1.0 closes", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "POST / Content-Length=0 body= bytes=0 close;",
     0, ""},
    {"too long a body is not read", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{",
     "POST / Content-Length=1048577 body= bytes=1048577 close;", 0, ""},
    {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "", 400,
     "malformed request: a line end that is not CRLF, or a folded field"},
    {"bare line feed ends the head", "GET / HTTP/1.1\r\nX: a\r\n\n", "", 400,
     "malformed request: a line end that is not CRLF, or a folded field"},
    {"blank before colon", "GET / HTTP/1.1\r\nX : a\r\n\r\n", "", 400,
     "malformed request: a field name that is not a token"},
    {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nxx", "", 400,
     "malformed request: unexpected content-length header"},
    {"body on GET", "GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "", 400,
     "malformed request: a body on a method other than POST"},
    {"version", "GET / HTTP/1.2\r\n\r\n", "", 505, "HTTP version not supported"},
    {"authority form", "CONNECT h:1 HTTP/1.1\r\n\r\n", "", 400, "the request target is not a path"},
    {"long chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e'), "", 400,
     "chunk size line, extension or trailer too long"},
};

// Whatever pieces the bytes come in, the same requests and the same refusal.
TEST(RequestFramer, FramesTheSameWhateverThePieces) {
  for (const Case& c : kCases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      const Framed framed = frame(c.bytes, piece);
      EXPECT_EQ(framed.requests, c.requests) << c.name << " in pieces of " << piece;
      EXPECT_EQ(framed.refusal, c.refusal) << c.name << " in pieces of " << piece;
      EXPECT_EQ(framed.message, c.message) << c.name << " in pieces of " << piece;
    }
  }
}

// The head's bound is exact, and the bytes after a refusal are never used.
TEST(RequestFramer, HeadBoundIsExact) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  for (std::size_t size : {kMaxRequestHeadBytes, kMaxRequestHeadBytes + 1}) {
    const std::string head = start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
    const Framed framed = frame(head + "GET / HTTP/1.1\r\n\r\n", 1000);
    EXPECT_EQ(framed.refusal, size > kMaxRequestHeadBytes ? 431 : 0) << size;
    if (framed.refusal != 0) {
      EXPECT_LE(framed.used, kMaxRequestHeadBytes);
    }
  }
}

}  // namespace
}  // namespace kelvane
