// The MCP front end: start-up, the line loop, dispatch and the reply writer.
#pragma once

#include <cstdint>
#include <string_view>

#include "json.h"

namespace kelvane {

// JSON-RPC error codes the server sends.
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// The one input line buffer: a line and its line feed must fit in it.
inline constexpr std::size_t kLineBufferBytes = 1024 * 1024;

// Reads the configuration from the environment and builds the catalogue.
void init();

// Checks the token, then runs the line loop on `inFd`, replying on `outFd`.
// Returns the process exit status.
int runServer(int inFd, int outFd);

// Writes `msg` compactly plus a line feed in one write that loops until every
// byte is out. The outcome is not examined.
void writeMsg(int fd, const JsonValue& msg);

// Writes one success reply carrying `id` (null when empty) and `result`.
void writeResult(int fd, const RawJson& id, JsonValue result);

// Answers one decoded message with zero or one line.
void handle(int fd, const rpcRequest& req);

// Writes one JSON-RPC error reply.
void replyErr(int fd, const RawJson& id, std::int64_t code, std::string_view message);

}  // namespace kelvane
