#include "protocol/router.h"

#include <cmath>
#include <limits>

#include "client/url.h"

namespace kelvane {
namespace {

using Kind = ArgumentKind;

// A body member takes its value from the argument of the same name.
using Member = ArgumentRead;

const JSONValue* find(const JSONObject& args, std::string_view name) {
  auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &it->second;
}

std::string readText(const JSONObject& args, std::string_view name) {
  const JSONValue* v = find(args, name);
  return v && v->isString() ? v->asString() : std::string();
}

bool readFlag(const JSONObject& args, std::string_view name) {
  const JSONValue* v = find(args, name);
  return v && v->isBool() && v->asBool();
}

// Counts past the signed 64-bit range are sent as its largest value.
std::optional<std::int64_t> readPositiveCount(const JSONObject& args, std::string_view name) {
  const JSONValue* v = find(args, name);
  if (!v || !v->isNumber() || !(v->asNumber() > 0)) return std::nullopt;
  double truncated = std::trunc(v->asNumber());
  if (truncated >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(truncated);
}

// The member's value, or nothing when the member is left out.
std::optional<JSONValue> readMember(const JSONObject& args, const Member& member) {
  const JSONValue* v = find(args, member.name);
  switch (member.kind) {
    case Kind::Text: return JSONValue::text(readText(args, member.name));
    case Kind::OptionalText:
      if (v && v->isString() && !v->asString().empty()) return JSONValue::text(v->asString());
      return std::nullopt;
    case Kind::Flag: return JSONValue::boolean(readFlag(args, member.name));
    case Kind::OptionalBool:
      if (v && v->isBool()) return JSONValue::boolean(v->asBool());
      return std::nullopt;
    case Kind::PositiveCount:
      if (auto count = readPositiveCount(args, member.name)) return JSONValue::integer(*count);
      return std::nullopt;
    case Kind::PassThrough: return v ? v->clone() : JSONValue::null();
  }
  return std::nullopt;
}

// Appends "?name=value" or "&name=value" with query escaping.
void addQuery(std::string& path, std::string_view name, std::string_view value) {
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += name;
  path += '=';
  path += escapeQuery(value);
}

// The container log's query; the build log takes none.
void runtimeLogQuery(const JSONObject& args, APIRequest& request) {
  if (!readFlag(args, "runtime")) return;
  if (auto tail = readPositiveCount(args, "tail")) addQuery(request.path, "tail", std::to_string(*tail));
  std::string since = readText(args, "since");
  if (!since.empty()) addQuery(request.path, "since", since);
  if (readFlag(args, "timestamps")) addQuery(request.path, "timestamps", "true");
}

// {"vars":{key:value}}: one variable per call.
void envVars(const JSONObject& args, APIRequest& request) {
  JSONObject vars;
  vars[readText(args, "key")] = JSONValue::text(readText(args, "value"));
  JSONObject body;
  body["vars"] = JSONValue::object(std::move(vars));
  request.body = JSONValue::object(std::move(body));
}

// The name always goes in the query; the record type only when given.
void dnsQuery(const JSONObject& args, APIRequest& request) {
  addQuery(request.path, "name", readText(args, "name"));
  std::string type = readText(args, "type");
  if (!type.empty()) addQuery(request.path, "type", type);
}

// Runs after the path and body are made: a builder adds a query to the path
// or sets the whole body.
void runBuilder(RouteBuilder builder, const JSONObject& args, APIRequest& request) {
  switch (builder) {
    case RouteBuilder::None: return;
    case RouteBuilder::RuntimeLogQuery: return runtimeLogQuery(args, request);
    case RouteBuilder::EnvVars: return envVars(args, request);
    case RouteBuilder::DNSQuery: return dnsQuery(args, request);
  }
}

// "." and ".." are the only values segment escaping leaves able to change
// the path: HTTP stacks collapse them, so DELETE /api/apps/shop/jobs/..
// would become DELETE /api/apps/shop.
bool isDotSegment(std::string_view value) { return value == "." || value == ".."; }

Status refusal(std::string_view argument) {
  return Status::refusedArgument("refused: argument \"" + std::string(argument) + "\" must not be \".\" or \"..\"");
}

std::string_view pathTemplate(const ToolRoute& route, const JSONObject& args) {
  const bool flagged = !route.flagged.flag.empty() && readFlag(args, route.flagged.flag);
  return flagged ? route.flagged.path : route.path;
}

// Fills the template's placeholders into `path`.
Status expandPath(std::string_view tmpl, const JSONObject& args, std::string& path) {
  while (!tmpl.empty()) {
    std::size_t open = tmpl.find('{');
    path += tmpl.substr(0, open);
    if (open == std::string_view::npos) break;
    std::size_t close = tmpl.find('}', open);
    std::string_view argument = tmpl.substr(open + 1, close - open - 1);
    std::string value = readText(args, argument);
    if (isDotSegment(value)) return refusal(argument);
    path += escapeSegment(value);
    tmpl.remove_prefix(close + 1);
  }
  return Status::OK();
}

std::optional<JSONValue> buildBody(const ToolRoute& route, const JSONObject& args) {
  JSONObject body;
  for (const Member& member : route.body) {
    if (auto value = readMember(args, member)) body[std::string(member.name)] = std::move(*value);
  }
  if (body.empty()) return std::nullopt;
  return JSONValue::object(std::move(body));
}

ToolResult messageResult(std::string message) {
  ToolResult result;
  result.isError = true;
  result.message = std::move(message);
  return result;
}

}  // namespace

std::optional<std::string_view> routeMethod(std::string_view name) {
  const ToolRow* tool = findTool(name);
  if (!tool) return std::nullopt;
  return tool->route.method;
}

std::string_view routeTarget(std::string_view name, const JSONObject& arguments) {
  const ToolRow* tool = findTool(name);
  if (!tool) return {};
  const std::string_view path = tool->route.path;
  const std::size_t open = path.find('{');
  if (open == std::string_view::npos) return {};
  const JSONValue* value = find(arguments, path.substr(open + 1, path.find('}', open) - open - 1));
  return value != nullptr && value->isString() ? std::string_view(value->asString()) : std::string_view();
}

std::vector<ArgumentRead> argumentsRead(std::string_view name) {
  std::vector<ArgumentRead> reads;
  const ToolRow* tool = findTool(name);
  if (!tool) return reads;
  const ToolRoute& route = tool->route;
  for (std::string_view rest = route.path; rest.find('{') != std::string_view::npos;) {
    const std::size_t open = rest.find('{');
    const std::size_t close = rest.find('}', open);
    reads.push_back({rest.substr(open + 1, close - open - 1), Kind::Text});
    rest.remove_prefix(close + 1);
  }
  if (!route.flagged.flag.empty()) reads.push_back({route.flagged.flag, Kind::Flag});
  reads.insert(reads.end(), route.body.begin(), route.body.end());
  reads.insert(reads.end(), route.builderReads.begin(), route.builderReads.end());
  return reads;
}

Result<APIRequest> routeTool(std::string_view name, const JSONObject& arguments) {
  const ToolRow* tool = findTool(name);
  if (!tool) return Status::unknownTool("unknown tool: " + std::string(name));
  const ToolRoute& route = tool->route;
  APIRequest request;
  request.method = route.method;
  if (Status expanded = expandPath(pathTemplate(route, arguments), arguments, request.path); !expanded.ok()) {
    return expanded;
  }
  request.body = buildBody(route, arguments);
  runBuilder(route.builder, arguments, request);
  return request;
}

RoutedCall routeToolCall(std::string_view name, const JSONObject& arguments) {
  Result<APIRequest> routed = routeTool(name, arguments);
  if (routed.ok()) return std::move(routed.value());
  const Status& why = routed.status();
  if (why.kind() == Status::Kind::UnknownTool) return RPCError{kInvalidParams, why.message(), std::nullopt};
  return messageResult(why.message());
}

ToolResult toolResultOf(const Status& sent, const APIReply& reply) {
  if (!sent.ok()) return messageResult(sent.message());
  ToolResult result;
  result.isError = reply.status >= 400;
  result.fromReplyBody = true;
  result.body = reply.body;
  return result;
}

}  // namespace kelvane
