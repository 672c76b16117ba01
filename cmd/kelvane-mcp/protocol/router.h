// The tool router: one tools/call becomes one control API request, and its
// outcome the tool result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "client/api_types.h"
#include "protocol/rpc.h"
// The routes are members of the tools' rows; ArgumentKind, ArgumentRead and
// kRoutedTools are declared there.
#include "protocol/tools.h"

namespace kelvane {

// Builds the request for tool `name` from `arguments`; sends nothing. Fails
// with an unknown-tool Status for a name that is not one of the tools, and
// with a refused-argument Status for a value that would leave its path
// segment.
Result<APIRequest> routeTool(std::string_view name, const JSONObject& arguments);

// The HTTP method of tool `name`'s request ("GET", "POST" or "DELETE"), or
// nullopt when no tool has that name.
std::optional<std::string_view> routeMethod(std::string_view name);

// The result of a tools/call. Its text is either a message, shown as it
// stands, or a reply body, shown re-indented when it is JSON and trimmed of
// white space otherwise.
struct ToolResult {
  bool isError = false;
  bool fromReplyBody = false;
  std::string message;    // the text unless fromReplyBody
  std::string_view body;  // the text if fromReplyBody; points into the call's reply
};

// What a tools/call comes to before anything is sent: the request to send,
// a tool result that ends it (a refused argument), or the JSON-RPC error for
// an unknown tool.
using RoutedCall = std::variant<APIRequest, ToolResult, RPCError>;
RoutedCall routeToolCall(std::string_view name, const JSONObject& arguments);

// The tool result of a request that was performed: the reply body (flagged
// as an error for a status of 400 or higher), or the failure's message.
ToolResult toolResultOf(const Status& sent, const APIReply& reply);

// The value of the argument that the route of tool `name` puts first into
// its path (the app, node, domain, zone, job or backup); empty when the
// route has none or the argument is not a string.
std::string_view routeTarget(std::string_view name, const JSONObject& arguments);

// Every argument the route of tool `name` reads and how: path placeholders,
// the flag that picks a second path, body members and what an odd route's
// builder takes. Empty for a tool without arguments and for an unknown name.
std::vector<ArgumentRead> argumentsRead(std::string_view name);

}  // namespace kelvane
