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

// Builds the request for tool `name` from `arguments`; sends nothing.
RouteOutcome routeTool(std::string_view name, const JsonObject& arguments);

// The 47 tool names the router knows, in table order.
std::vector<std::string_view> routedToolNames();

// Answers one tools/call on `fd`: the tool result, or the "unknown tool: "
// error for a name that is not one of the tools.
void callTool(int fd, const RawJson& id, const std::string& name, const JsonObject& arguments);

}  // namespace kelvane
