// The tool router: one tools/call becomes one control API request and one
// reply line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "url.h"

namespace kelvane {

// The request one tool call asks for.
struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<JsonValue> body;  // none: the request carries no body at all
};

// What the route table makes of one call: a request, a refusal (an argument
// that would leave its path segment), or no such tool.
struct RouteOutcome {
  bool known = false;
  ApiRequest request;
  std::string refusal;  // when not empty, nothing may be sent
};

// How the router reads one argument. Arguments are never validated: a
// missing or mistyped value reads as the empty text, as false, or as an
// omitted member.
enum class ArgumentKind {
  Text,           // a string, else ""
  OptionalText,   // a non-empty string, else left out
  Flag,           // true only for the literal true
  OptionalBool,   // a literal true or false, else left out
  PositiveCount,  // a number > 0 truncated to an integer, else left out
  PassThrough,    // any value as given, null when absent
};

struct ArgumentRead {
  std::string_view name;
  ArgumentKind kind = ArgumentKind::Text;
};

// Every argument the route of tool `name` reads and how: path placeholders,
// body members and what an odd route's builder takes. Empty for a tool
// without arguments and for an unknown name.
std::vector<ArgumentRead> argumentsRead(std::string_view name);

// Builds the request for tool `name` from `arguments`; sends nothing.
RouteOutcome routeTool(std::string_view name, const JsonObject& arguments);

// The 47 tool names the router knows, in table order.
std::vector<std::string_view> routedToolNames();

// Answers one tools/call on `fd`: the tool result, or the "unknown tool: "
// error for a name that is not one of the tools.
void callTool(int fd, const RawJson& id, const std::string& name, const JsonObject& arguments);

}  // namespace kelvane
