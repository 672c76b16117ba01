// The MCP front end: the line loop, dispatch of methods, and the one writer
// of standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "json.h"
#include "router.h"
#include "rpc.h"
#include "tool_access.h"

namespace kelvane {

// The one input line buffer: a line and its line feed must fit in it.
inline constexpr std::size_t kLineBufferBytes = 1024 * 1024;

// A result whose bytes were serialized before (the tools/list catalogue).
struct PreparedResult {
  std::string_view bytes;
};

// What answers one message: no line at all, a result value, a prepared
// result, a tool result, or a JSON-RPC error.
using Answer = std::variant<std::monostate, JSONValue, PreparedResult, ToolResult, RPCError>;

// One client session: answers messages and keeps, for the whole session,
// the buffers that large replies pass through (the reply body and the
// output line), cleared between messages but never freed.
class Session {
 public:
  // `api` performs the requests of tools/call; `tools` are the serialized
  // catalogue entries that tools/list serves; a call of a tool that `access`
  // hides is refused without a request.
  Session(APICaller api, const std::vector<std::string>& tools, ToolAccess access = {});

  // Answers one input line given without its line feed. Returns the reply
  // line, line feed included, or empty when the line gets no reply. The view
  // stays valid until the next call.
  std::string_view serveLine(std::string_view line);

  // Answers one decoded message.
  Answer handle(const rpcRequest& req);

  // The tools/list result.
  Answer toolsList() const;

  // Performs one tools/call whose params decoded; its result refers to the
  // session's reply buffer, so it is written before the next call.
  Answer callTool(const toolCallParams& params);

 private:
  APICaller api_;
  ToolAccess access_;
  std::string toolsList_;
  APIReply reply_;
  std::string out_;
};

// Appends the reply line for `answer`, carrying `id` (null when empty), to
// `line`: compact JSON and a line feed; nothing when there is no reply.
void writeMsg(std::string& line, const RawJSON& id, const Answer& answer);

// The JSON-RPC error answer.
Answer replyErr(std::int64_t code, std::string message);

// Checks the token and the tool access settings, then runs the line loop on
// `inFd` and writes every reply line to `outFd` in one write. Returns the
// process exit status.
int runServer(const Config& config, const ToolAccessSettings& access, int inFd, int outFd);

}  // namespace kelvane
