/*
 * Cuts a connection's byte stream into HTTP/1.x requests with http_parser and adds stricter rules
 * of its own. feed() drives the parser, whose callbacks write target, fields and body into
 * request_; the parser pauses at the end of the head so that checkHead() judges it before the body
 * is parsed. checkFramingBytes() walks the same bytes for line ends the parser tolerates. state_
 * goes from Head through Body to Complete, or ends in Refused; in those last two feed() takes
 * nothing, so the caller keeps the unused bytes and calls take() before framing the next request.
 */
#include "transport/http_framing.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"
#include "protocol/rpc.h"

namespace kelvane {
namespace {

// RFC 9110's tchar: the bytes a field name is made of.
constexpr bool isTokenByte(char c) {
  if (isAsciiDigit(c) || isAsciiAlpha(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr std::string_view kBlanks = " \t";

http_parser_settings makeSettings(http_cb begin, http_data_cb url, http_data_cb field, http_data_cb value,
                                  http_cb headers, http_data_cb body, http_cb complete) {
  http_parser_settings settings{};
  settings.on_message_begin = begin;
  settings.on_url = url;
  settings.on_header_field = field;
  settings.on_header_value = value;
  settings.on_headers_complete = headers;
  settings.on_body = body;
  settings.on_message_complete = complete;
  return settings;
}

RequestFramer& framerOf(http_parser* parser) { return *static_cast<RequestFramer*>(parser->data); }

struct FramingFields {
  int contentLengths = 0;
  std::optional<std::string_view> contentLength;
  int transferEncodings = 0;
  std::optional<std::string_view> transferEncoding;
  bool expectContinue = false;
};

// The last line of a repeated field is the one kept; the counts let checkHead() refuse repeated
// lengths and codings before the kept value is used.
FramingFields framingFieldsOf(const RequestHead& head) {
  FramingFields found;
  for (const HTTPHeader& header : head.headers) {
    const std::string_view value = trimBytes(header.value, kBlanks);
    if (asciiCaseEqual(header.name, "Content-Length")) {
      ++found.contentLengths;
      found.contentLength = value;
    } else if (asciiCaseEqual(header.name, "Transfer-Encoding")) {
      ++found.transferEncodings;
      found.transferEncoding = value;
    } else if (asciiCaseEqual(header.name, "Expect")) {
      found.expectContinue = asciiCaseEqual(value, "100-continue");
    }
  }
  return found;
}

}  // namespace

// The result holds views into this request and is invalid once the request is moved, changed or
// destroyed. Fields are stored as offsets because fieldBytes can reallocate as it grows and take()
// moves the request out.
RequestHead FramedRequest::head() const {
  RequestHead head;
  head.method = method;
  head.target = target;
  const std::string_view bytes = fieldBytes;
  for (const Field& field : fields) {
    head.headers.push_back({bytes.substr(field.name, field.nameBytes), bytes.substr(field.value, field.valueBytes)});
  }
  head.bodyBytes = bodyBytes;
  return head;
}

RequestFramer::RequestFramer() { restart(); }

void RequestFramer::restart() {
  http_parser_init(&parser_, HTTP_REQUEST);
  // The callbacks find the framer by this address, so a framer must stay where it was built.
  parser_.data = this;
  state_ = State::Head;
  started_ = false;
  continueWanted_ = false;
  request_ = FramedRequest();
  headBytes_ = 0;
  inValue_ = false;
  afterCR_ = false;
  atLineStart_ = false;
  headLineFeedPending_ = false;
  framingRun_ = 0;
}

// Does not test the state: called before Complete, it would drop a half-read request.
FramedRequest RequestFramer::take() {
  FramedRequest taken = std::move(request_);
  restart();
  return taken;
}

void RequestFramer::refuse(int status, std::string message) {
  // The first refusal stands, so a callback's own status, such as 431, is not replaced by the
  // parser error that its return of 1 causes. Complete is no bar: checkFramingBytes() can still
  // refuse a request the parser has just finished.
  if (state_ == State::Refused) return;
  state_ = State::Refused;
  refusal_ = HTTPRefusal{status, kInvalidRequest, std::move(message), {}};
}

std::size_t RequestFramer::feed(std::string_view bytes) {
  std::size_t used = 0;
  for (;;) {
    const State before = state_;
    // A request without a body needs the second round too: the head's last line feed, left unread
    // by the first, is what makes the parser report the message complete.
    used += feedOnce(bytes.substr(used));
    // The parser stops at the end of the head; once the head passed, the
    // body follows in the same bytes.
    if (before != State::Head || state_ != State::Body) return used;
  }
}

std::size_t RequestFramer::feedOnce(std::string_view bytes) {
  if (state_ == State::Complete || state_ == State::Refused || bytes.empty()) return 0;
  const State before = state_;
  // The head is fed no further than its bound, so that a head that does
  // not end within it is known to be too long.
  if (before == State::Head) bytes = bytes.substr(0, kMaxRequestHeadBytes - headBytes_);
  static const http_parser_settings settings = makeSettings(&onMessageBegin, &onURL, &onHeaderField, &onHeaderValue,
                                                            &onHeadersComplete, &onBody, &onMessageComplete);
  // The pieces are views into one call's bytes, found again by address in checkFramingBytes(), so
  // none may survive into the next call.
  bodyPieces_.clear();
  bool headEnded = false;
  const std::size_t used = http_parser_execute(&parser_, &settings, bytes.data(), bytes.size());
  started_ = started_ || used > 0;
  const http_errno error = HTTP_PARSER_ERRNO(&parser_);
  if (error == HPE_PAUSED) {
    // Of the three callbacks that pause, onHeadersComplete() is the one that leaves state_ at
    // Head. The pause is lifted at once, or the next call would parse nothing.
    headEnded = before == State::Head && state_ == State::Head;
    http_parser_pause(&parser_, 0);
  } else if (error != HPE_OK && state_ != State::Refused) {
    refuse(400, std::string("malformed request: ") + http_errno_description(error));
  }
  if (state_ == State::Refused) return used;
  // Runs before checkHead() and before the caller can see Complete, so a request with a bad line
  // end is not handed over although its callbacks have run.
  checkFramingBytes(bytes.substr(0, used));
  if (state_ == State::Refused) return used;
  if (before != State::Head) return used;
  headBytes_ += used;
  if (headEnded) {
    // The parser stops on the head's last line feed and reads it again
    // when it goes on.
    ++headBytes_;
    headLineFeedPending_ = true;
    checkHead();
  } else if (state_ == State::Head && headBytes_ >= kMaxRequestHeadBytes) {
    // A head of exactly kMaxRequestHeadBytes passes, as its last line feed leads to the branch
    // above. Refusing here keeps headBytes_ under the bound while in Head, so the subtraction that
    // cuts the input cannot wrap.
    refuse(431, "request head too large");
  }
  return used;
}

void RequestFramer::checkFramingBytes(std::string_view used) {
  // While the head is being read state_ is still Head, so its bytes are not counted in
  // framingRun_; headBytes_ bounds them.
  const bool inBody = state_ != State::Head || !bodyPieces_.empty() || headLineFeedPending_;
  const char* at = used.data();
  const char* end = used.data() + used.size();
  std::size_t piece = 0;
  while (at < end) {
    if (piece < bodyPieces_.size() && at == bodyPieces_[piece].data()) {
      at += bodyPieces_[piece].size();
      ++piece;
      framingRun_ = 0;
      afterCR_ = false;
      atLineStart_ = false;
      continue;
    }
    const char c = *at++;
    if (!framingBytePasses(c)) {
      return refuse(400, "malformed request: a line end that is not CRLF, or a folded field");
    }
    if (headLineFeedPending_) {
      // This line feed is already counted in headBytes_, but it still had to pass the test against
      // the CR remembered from the previous call.
      headLineFeedPending_ = false;
      continue;
    }
    // Counts framing since the last body data, across calls: CR LF, "1a", CR LF between two chunks
    // make 6. Extensions and trailers are not in bodyBytes, so this is their bound.
    if (inBody && ++framingRun_ > kMaxChunkFramingBytes) {
      return refuse(400, "chunk size line, extension or trailer too long");
    }
  }
}

// CR must be followed by LF, LF must follow CR, and a line may not open with a blank. The flags
// are members because a line end may be split between calls.
bool RequestFramer::framingBytePasses(char c) {
  if (afterCR_) {
    afterCR_ = false;
    atLineStart_ = true;
    return c == '\n';
  }
  if (c == '\n') return false;
  if (c == '\r') {
    afterCR_ = true;
    return true;
  }
  if (atLineStart_ && (c == ' ' || c == '\t')) return false;
  atLineStart_ = false;
  return true;
}

void RequestFramer::checkHead() {
  if (parser_.http_major != 1 || parser_.http_minor > 1) return refuse(505, "HTTP version not supported");
  if (request_.target.empty() || request_.target.front() != '/') {
    return refuse(400, "the request target is not a path");
  }
  // The values point into request_.fieldBytes, so they outlive the temporary RequestHead as long
  // as fieldBytes is unchanged.
  const FramingFields fields = framingFieldsOf(request_.head());
  if (fields.contentLengths > 1 || fields.transferEncodings > 1 ||
      (fields.contentLengths > 0 && fields.transferEncodings > 0)) {
    return refuse(400, "malformed request: more than one body length");
  }
  std::uint64_t length = 0;
  if (fields.contentLength) {
    const std::optional<std::uint64_t> decimal = decimalValue(*fields.contentLength, 18);
    if (!decimal) return refuse(400, "malformed request: Content-Length is not decimal digits");
    length = *decimal;
  }
  const bool chunked = fields.transferEncoding.has_value();
  // The parser finds the body's end by its own flag, so both readings must agree; "gzip, chunked"
  // fails the comparison.
  if (chunked && (!asciiCaseEqual(*fields.transferEncoding, "chunked") || (parser_.flags & F_CHUNKED) == 0)) {
    return refuse(400, "malformed request: the only transfer coding accepted is chunked alone");
  }
  if (chunked && parser_.http_minor == 0) return refuse(400, "malformed request: a chunked body in HTTP/1.0");
  if ((chunked || length > 0) && request_.method != "POST") {
    return refuse(400, "malformed request: a body on a method other than POST");
  }
  request_.http10 = parser_.http_minor == 0;
  state_ = State::Body;
  continueWanted_ = fields.expectContinue && parser_.http_minor == 1 && (chunked || length > 0);
  // A length of 1048576 goes on to the body; 1048577 completes here with an empty body, and
  // bodyBytes carries the length that checkContent() answers with 413.
  if (length > kMaxBodyBytes) {
    // Not read: the answer is a refusal, and the connection closes after it.
    request_.bodyBytes = length;
    request_.keepAlive = false;
    state_ = State::Complete;
  }
}

int RequestFramer::onMessageBegin(http_parser*) { return 0; }

int RequestFramer::onURL(http_parser* parser, const char* at, std::size_t length) {
  framerOf(parser).request_.target.append(at, length);
  return 0;
}

int RequestFramer::onHeaderField(http_parser* parser, const char* at, std::size_t length) {
  RequestFramer& framer = framerOf(parser);
  const std::string_view name(at, length);
  if (!std::all_of(name.begin(), name.end(), isTokenByte)) {
    framer.refuse(400, "malformed request: a field name that is not a token");
    return 1;
  }
  // A trailer field is framing, bounded as such, and read by nothing.
  if (framer.state_ != State::Head) return 0;
  FramedRequest& request = framer.request_;
  // A name after a value opens a new field; a name after a name continues one split between calls.
  // "Hos" then "t: a" gives one field: name at 0 with 4 bytes, value at 4 with 1.
  if (framer.inValue_ || request.fields.empty()) {
    if (request.fields.size() == kMaxRequestFields) {
      framer.refuse(431, "request head has too many fields");
      return 1;
    }
    request.fields.push_back({request.fieldBytes.size(), 0, 0, 0});
    framer.inValue_ = false;
  }
  request.fieldBytes.append(name);
  request.fields.back().nameBytes += length;
  return 0;
}

int RequestFramer::onHeaderValue(http_parser* parser, const char* at, std::size_t length) {
  RequestFramer& framer = framerOf(parser);
  // Trailers add no entry to fields, so without this test their values would be appended to the
  // last field of the head.
  if (framer.state_ != State::Head) return 0;
  FramedRequest& request = framer.request_;
  if (!framer.inValue_) {
    request.fields.back().value = request.fieldBytes.size();
    framer.inValue_ = true;
  }
  request.fieldBytes.append(at, length);
  request.fields.back().valueBytes += length;
  return 0;
}

int RequestFramer::onHeadersComplete(http_parser* parser) {
  RequestFramer& framer = framerOf(parser);
  framer.request_.method = http_method_str(static_cast<http_method>(parser->method));
  // The head is checked before a byte of the body is read.
  http_parser_pause(parser, 1);
  return 0;
}

int RequestFramer::onBody(http_parser* parser, const char* at, std::size_t length) {
  RequestFramer& framer = framerOf(parser);
  framer.bodyPieces_.emplace_back(at, length);
  FramedRequest& request = framer.request_;
  request.bodyBytes += length;
  // One byte over the limit is the most that is stored, while bodyBytes counts the whole piece.
  // With 1048570 bytes held, a piece of 100 has room for 7 and brings bodyBytes to 1048670, which
  // ends the request.
  const std::size_t room = kMaxBodyBytes + 1 - request.body.size();
  request.body.append(at, std::min(length, room));
  if (request.bodyBytes > kMaxBodyBytes) {
    request.keepAlive = false;
    framer.state_ = State::Complete;
    http_parser_pause(parser, 1);
  }
  return 0;
}

int RequestFramer::onMessageComplete(http_parser* parser) {
  RequestFramer& framer = framerOf(parser);
  if (framer.state_ == State::Body) {
    // Asked here because restart() wipes the parser's flags for this message.
    framer.request_.keepAlive = http_should_keep_alive(parser) != 0;
    framer.state_ = State::Complete;
  }
  // The next request's bytes wait until this one is answered.
  http_parser_pause(parser, 1);
  return 0;
}

}  // namespace kelvane
