// The command line. The program is started by an MCP client without
// arguments; the only arguments it knows answer a person at a terminal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

// What to print, where, and the exit status, when the arguments ask for
// something other than the server.
struct CommandLineAnswer {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int status = 0;
};

// Exit status for a command line the program does not understand.
inline constexpr int kUsageStatus = 2;

// No arguments: nullopt, run the server. "--help" or "--version": their text
// and status 0. Every argument must be one of those two, else the first one
// that is not is named on standard error with status kUsageStatus; when all
// are known, the first decides.
std::optional<CommandLineAnswer> answerArguments(std::span<const std::string_view> args);

// Applies answerArguments to argv: writes the answer and returns its exit
// status, or returns nullopt when the server is to run. Reads no environment
// and no input, so it works without a token.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace kelvane
