#include "cli.h"

#include <cstdio>
#include <vector>

#include "diagnostic.h"
#include "version.h"

namespace kelvane {
namespace {

constexpr std::string_view kHelp =
    "Usage: kelvane-mcp [--help | --version]\n"
    "\n"
    "An MCP server for the kelvane control API. An MCP client starts it without\n"
    "arguments and exchanges JSON-RPC 2.0 messages with it, one per line on\n"
    "standard input and output; each tool call becomes one HTTP request to the\n"
    "control API, authenticated with the API token.\n"
    "\n"
    "Environment:\n"
    "  KELVANE_API_TOKEN  bearer token of the control API (required)\n"
    "  KELVANE_API_URL    base URL of the control API (default http://127.0.0.1:8080)\n"
    "  KELVANE_READ_ONLY  1 or true: offer only the tools that read (GET requests)\n"
    "  KELVANE_TOOLS      comma-separated tool names: offer only these\n"
    "  HTTP_PROXY, HTTPS_PROXY, NO_PROXY\n"
    "                     proxy for the control API\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                     trust store for the control API's certificate\n"
    "\n"
    "Exit status:\n"
    "  0  standard input ended\n"
    "  1  a setting above is missing or invalid, or an input line exceeded 1 MiB\n"
    "  2  an unknown command-line argument\n"
    "\n"
    "More: man kelvane-mcp, and README.md in /usr/share/doc/kelvane-mcp (Debian\n"
    "package) or /usr/local/share/doc/kelvane-mcp (make install).\n";

struct Option {
  std::string_view name;
  std::string (*text)();
};

std::string helpText() { return std::string(kHelp); }

std::string versionText() {
  std::string text(kProgramName);
  text += ' ';
  text += kVersion;
  text += '\n';
  return text;
}

constexpr Option kOptions[] = {
    {"--help", helpText},
    {"--version", versionText},
};

const Option* findOption(std::string_view arg) {
  for (const Option& option : kOptions) {
    if (option.name == arg) return &option;
  }
  return nullptr;
}

void writeWhole(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::optional<CommandLineAnswer> answerArguments(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  for (std::string_view arg : args) {
    if (!findOption(arg)) {
      return CommandLineAnswer{
          "", diagnosticLine("unknown argument " + quoted(arg) + " (see kelvane-mcp --help)"),
          kUsageStatus};
    }
  }
  return CommandLineAnswer{findOption(args.front())->text(), "", 0};
}

std::optional<int> answerCommandLine(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<CommandLineAnswer> answer = answerArguments(args);
  if (!answer) return std::nullopt;
  writeWhole(stdout, answer->out);
  writeWhole(stderr, answer->err);
  return answer->status;
}

}  // namespace kelvane
