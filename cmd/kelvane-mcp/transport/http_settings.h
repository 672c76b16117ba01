// What `kelvane-mcp --listen HOST:PORT` is told at start: where to listen,
// which clients may call and with which tools, which browser origins may
// reach the endpoint, and the TLS files. Read once, like Config; a value that
// is not understood stops the program with one line on standard error, which
// never shows a token, a token's hash or the contents of a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/config.h"
#include "transport/oauth_settings.h"

namespace kelvane {

inline constexpr const char* kClientsFileVariable = "KELVANE_CLIENTS_FILE";
inline constexpr const char* kAllowedOriginsVariable = "KELVANE_ALLOWED_ORIGINS";
inline constexpr const char* kTLSCertVariable = "KELVANE_TLS_CERT";
inline constexpr const char* kTLSKeyVariable = "KELVANE_TLS_KEY";
inline constexpr const char* kPlainHTTPVariable = "KELVANE_PLAIN_HTTP";

// A clients file longer than this is refused rather than read.
inline constexpr std::size_t kMaxClientsFileBytes = 1024 * 1024;

using TokenHash = std::array<unsigned char, 32>;  // SHA-256

struct ListenAddress {
  std::string host;  // as bind() takes it: an IPv6 literal without brackets, names in lower case
  std::uint16_t port = 0;
  bool loopback = false;  // 127.0.0.0/8, ::1 or localhost
};

// Which OAuth identities an entry of the clients file names: the one
// issuer and subject, or every token whose claim holds a value.
struct IdentityMatch {
  std::string issuerSubject;  // "<issuer> <sub>", or empty
  std::string claim;          // a claim's name (a dotted path into objects when no claim has that name)
  std::string contains;       // the value the claim is, or holds (an array's item, a word of a string)
};

// One entry of the clients file. `readOnly` and `tools` narrow what the
// process-wide ToolAccess publishes to this client; they never widen it.
struct HTTPClient {
  std::string name;
  TokenHash tokenHash{};               // when `match` is nullopt
  std::optional<IdentityMatch> match;  // an OAuth rule instead of a token
  bool readOnly = false;
  std::optional<std::set<std::string, std::less<>>> tools;  // nullopt: every tool
};

struct HTTPSettings {
  ListenAddress listen;
  std::vector<HTTPClient> clients;          // at least one, unless OAuth is on
  std::vector<std::string> allowedOrigins;  // serialized origins, compared byte for byte
  std::string tlsCert, tlsKey;              // both empty: plain HTTP
  std::optional<OAuthSettings> oauth;       // nullopt: OAuth is off
};

// Reads the --listen argument and, through `env` (unset reads as empty, and
// empty counts as unset), KELVANE_CLIENTS_FILE (required), KELVANE_ALLOWED_ORIGINS,
// KELVANE_TLS_CERT with KELVANE_TLS_KEY (both or neither, each a readable
// regular file) and KELVANE_PLAIN_HTTP ("1" or unset). A listen address that
// is not loopback needs TLS or KELVANE_PLAIN_HTTP=1. The first invalid value,
// in that order, is the error.
//
// `listenArgument`: HOST:PORT or [IPv6]:PORT, the port 1 to 65535 in ASCII
// digits. HOST is a dotted-quad IPv4 address or a DNS name (letters, digits,
// '-' and '.'; compared without regard to case); anything else fails.
Result<HTTPSettings> readHTTPSettings(std::string_view listenArgument, const EnvLookup& env);

// Decodes the text of a clients file:
//   {"clients":[{"name":…,"token_sha256":…,"read_only":…,"tools":[…]},…]}
// An entry may hold "match" in place of "token_sha256": {"iss_sub":"<issuer>
// <sub>"} or {"claim":…,"contains":…}, non-empty strings, no other key.
// The top level holds "clients" only, a non-empty array of objects; each has
// "name" (a non-empty string, unique), "token_sha256" (64 lowercase hex
// digits, unique) and optionally "read_only" (true or false) and "tools" (a
// non-empty array of tool names), and no other key. When a key is repeated
// the last one counts, as everywhere parseJSON reads. A failure's message
// names the first bad entry as clients[INDEX], with its name when it has
// one, and never shows a token_sha256 value.
Result<std::vector<HTTPClient>> parseClients(std::string_view fileText);

// A listen address as `listenArgument` above, loopback or not. A failure's
// message begins with `named`: the option or variable with the value as
// given (`--listen "..."`).
Result<ListenAddress> parseListenAddress(std::string_view argument, std::string_view named);

// True when `authority` (a Host header: HOST or HOST:PORT) names this
// machine: localhost, 127.0.0.0/8 or [::1].
bool isLoopbackAuthority(std::string_view authority);

// SHA-256 of `token`.
TokenHash hashToken(std::string_view token);

// The index of the client whose token hash is the hash of `bearerToken`.
// Every client's hash is compared, in constant time, whichever matches: the
// time taken tells nothing about which hash was close.
std::optional<std::size_t> findClient(const std::vector<HTTPClient>& clients, std::string_view bearerToken);

// The whole of the file at `path`, named by `variable` in a failure, when it
// is a regular file of at most `limit` bytes.
Result<std::string> readSettingFile(const char* variable, const std::string& path, std::size_t limit);

// The first line of `input` without its line end ("\n" or "\r\n"); all of
// `input` when it holds no line feed.
std::string_view firstLine(std::string_view input);

// What `kelvane-mcp --hash-token` prints for `input`: the SHA-256 of
// firstLine(input) as 64 lowercase hex digits and a line feed.
std::string hashTokenLine(std::string_view input);

}  // namespace kelvane
