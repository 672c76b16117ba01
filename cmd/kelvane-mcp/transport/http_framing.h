// Where one request on a connection ends and the next begins. http-parser
// frames the bytes; what it lets through and a request must still not be
// (other versions, a body on a method that takes none, a second coding, a
// target that is not a path, a field name that is not a token, obs-fold and
// bare line ends, heads and chunk lines past their bounds) is refused here
// from what it delivers. Nothing else reads the bytes of a head: the one
// framing is the one every later check sees.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http_checks.h"

namespace kelvane {

// A request head longer than this, or with more fields, is refused with 431.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestFields = 100;
// The bytes of a chunked body that are not data, between two pieces of
// data: the line end after a chunk, its size, its extensions. The trailer
// section counts as the last chunk's.
inline constexpr std::size_t kMaxChunkFramingBytes = 256;

// One whole request as framed. The head's texts live here.
struct FramedRequest {
  std::string method;
  std::string target;
  struct Field {
    std::size_t name, nameBytes, value, valueBytes;  // offsets into `fieldBytes`
  };
  std::string fieldBytes;
  std::vector<Field> fields;
  std::string body;  // cut at kMaxBodyBytes + 1
  // The body's length; over kMaxBodyBytes when it was not read to its end.
  std::uint64_t bodyBytes = 0;
  bool keepAlive = false;  // the connection may carry another request after this one
  bool http10 = false;

  // The head as the checks read it; valid while this request is neither
  // changed nor moved.
  RequestHead head() const;
};

class RequestFramer {
 public:
  enum class State {
    Head,      // reading the head
    Body,      // the head passed: reading the body
    Complete,  // a whole request, or one whose body is too long to read
    Refused,   // the bytes are not one acceptable request; nothing after them is read
  };

  RequestFramer();
  RequestFramer(const RequestFramer&) = delete;
  RequestFramer& operator=(const RequestFramer&) = delete;

  // Frames the bytes that follow those fed before; returns how many it used.
  // It stops after the end of a request (Complete) and at a refusal; the
  // rest belongs to the next request or is never read.
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // Any byte of the current request has been used.
  bool started() const { return started_; }
  // The head passed and asked for "100-continue" before a body it will read.
  bool wantsContinue() const { return state_ == State::Body && continueWanted_; }
  // The request, when Complete; the framer then starts on the next one.
  FramedRequest take();
  // When Refused: the status (400, 431 or 505) and its message.
  const HTTPRefusal& refusal() const { return refusal_; }

 private:
  static int onMessageBegin(http_parser* parser);
  static int onURL(http_parser* parser, const char* at, std::size_t length);
  static int onHeaderField(http_parser* parser, const char* at, std::size_t length);
  static int onHeaderValue(http_parser* parser, const char* at, std::size_t length);
  static int onHeadersComplete(http_parser* parser);
  static int onBody(http_parser* parser, const char* at, std::size_t length);
  static int onMessageComplete(http_parser* parser);

  std::size_t feedOnce(std::string_view bytes);
  void restart();
  void refuse(int status, std::string message);
  // Checks the head once the parser has read it whole.
  void checkHead();
  // The framing bytes (all but the body's) pass one by one: line ends are
  // CRLF, and no line of a head or trailer begins with a blank.
  bool framingBytePasses(char c);
  // Scans what the parser used of `bytes` outside the body's pieces.
  void checkFramingBytes(std::string_view used);

  http_parser parser_{};
  State state_ = State::Head;
  bool started_ = false;
  bool continueWanted_ = false;
  FramedRequest request_;
  HTTPRefusal refusal_;
  std::size_t headBytes_ = 0;
  bool inValue_ = false;  // the last piece of the head was a field value
  bool afterCR_ = false;
  bool atLineStart_ = false;
  // The head's last line feed, left unused when the parser stopped at the
  // end of the head, is the first byte of the next feed.
  bool headLineFeedPending_ = false;
  std::size_t framingRun_ = 0;  // framing bytes of the body since its last data
  // Where the body's pieces lie in the bytes being fed.
  std::vector<std::string_view> bodyPieces_;
};

}  // namespace kelvane
