/*
 * Turns the --listen argument and the environment into one HTTPSettings value, or into the first
 * error met on the way. splitAuthority cuts text into host and port, parseHost and parsePort judge
 * the pieces, and the listen address, the Host header test and the origin list all rest on these
 * three. The clients file passes through readSettingFile as bytes and then through parseClients,
 * which runs a table of per-key readers over its entries. findClient looks up a bearer token in
 * the resulting list by hash, and hashTokenLine prints a hash in the form parseHexHash accepts.
 * The functions keep no state between calls.
 */
#include "transport/http_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/text.h"
#include "client/url.h"
#include "protocol/router.h"
#include "protocol/tool_access.h"

namespace kelvane {
namespace {

using ToolSet = std::set<std::string, std::less<>>;

// ---- Hosts and ports ------------------------------------------------------

// 1 to 65535 in ASCII digits, nothing else.
std::optional<std::uint16_t> parsePort(std::string_view digits) {
  // No valid port has more than five digits, and the cap keeps value at or below 99999, so the
  // arithmetic cannot overflow. Leading zeros within that length pass: "00080" gives 80, "000080"
  // is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // "0" and "65536" are well-formed numbers and fail only here, which also means the narrowing
  // cast below loses nothing.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host that parseHost accepted, in a form where letter case and IPv6 compression no longer
// differ. The loopback flag comes from the spelling or the address bytes alone; no name is
// resolved.
struct Host {
  std::string text;  // IPv6 without brackets, in inet_ntop's form; names in lower case
  bool ipv6 = false;
  bool loopback = false;
};

std::optional<Host> parseIPv6(std::string_view literal) {
  in6_addr address{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  if (!inet_pton(AF_INET6, std::string(literal).c_str(), &address)) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  // Writing the address back gives one spelling for many: "0:0:0:0:0:0:0:1" becomes "::1".
  if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return std::nullopt;
  // All 16 bytes must equal ::1, so an IPv4 loopback address mapped into IPv6 does not count as
  // loopback.
  return Host{text, true, std::memcmp(&address, &in6addr_loopback, sizeof address) == 0};
}

// The DNS limits for a whole written name and for one label between dots.
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isNameByte(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A dotted-quad IPv4 address, or a DNS name of letters, digits and '-' in
// non-empty labels. Something that looks like a number but is no dotted quad
// ("127.1", "010.0.0.1") is refused rather than left to the resolver, which
// would read it in ways the loopback test does not.
std::optional<Host> parseNameOrIPv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // Text of digits and dots is settled in this branch. Under the name rules below, "127.1" would
  // pass as a name of two labels.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    in_addr address{};
    if (!inet_pton(AF_INET, std::string(host).c_str(), &address)) return std::nullopt;
    // inet_pton has already demanded four numbers, so the prefix test says exactly that the first
    // one is 127.
    return Host{std::string(host), false, host.starts_with("127.")};
  }
  if (host.size() > kMaxNameBytes) return std::nullopt;
  // Counts the bytes since the last dot. Zero at a dot or at the end means an empty label, so
  // "a..b", ".a" and "a." are all refused.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (!isNameByte(c) || ++label > kMaxLabelBytes) {
      return std::nullopt;
    }
  }
  if (label == 0) return std::nullopt;
  std::string name = asciiLower(host);
  // The name is in lower case by now, so "LocalHost" counts as well. Other names are not loopback,
  // wherever they would resolve.
  const bool loopback = name == "localhost";
  return Host{std::move(name), false, loopback};
}

// "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT" taken apart; nullopt when
// a bracket does not close, something other than ":PORT" follows it, or a
// host without brackets holds a colon.
struct HostAndPort {
  // Both views point into the text given to splitAuthority and are valid only while that text
  // lives.
  std::string_view host;
  bool bracketed = false;
  // Present but empty for "host:", which splitAuthority lets through and parsePort then refuses.
  std::optional<std::string_view> port;
};

std::optional<HostAndPort> splitAuthority(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080", close is 4, so host is the three bytes "::1" and rest is ":8080", which
    // leaves "8080" as the port.
    const std::string_view host = text.substr(1, close - 1), rest = text.substr(close + 1);
    if (rest.empty()) return HostAndPort{host, true, std::nullopt};
    if (!rest.starts_with(':')) return std::nullopt;
    return HostAndPort{host, true, rest.substr(1)};
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return HostAndPort{text, false, std::nullopt};
  // A second colon means an IPv6 address without brackets, whose last group could not be told from
  // a port.
  if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return HostAndPort{text.substr(0, colon), false, text.substr(colon + 1)};
}

std::optional<Host> parseHost(std::string_view host, bool bracketed) {
  // The brackets alone choose the grammar: "[localhost]" fails as IPv6 and is not tried as a name.
  return bracketed ? parseIPv6(host) : parseNameOrIPv4(host);
}

}  // namespace

bool isLoopbackAuthority(std::string_view authority) {
  const std::optional<HostAndPort> parts = splitAuthority(authority);
  // The port may be absent, but one that is present must be valid although its value is not used:
  // "localhost:0" gives false.
  if (!parts || (parts->port && !parsePort(*parts->port))) return false;
  const std::optional<Host> host = parseHost(parts->host, parts->bracketed);
  return host && host->loopback;
}

Result<ListenAddress> parseListenAddress(std::string_view argument, std::string_view named) {
  const std::string what(named);
  const std::optional<HostAndPort> parts = splitAuthority(argument);
  // The port is mandatory here, unlike in isLoopbackAuthority, so a bare host fails with the
  // message about the shape.
  if (!parts || !parts->port) return Status::invalidSetting(what + " is not HOST:PORT or [IPv6]:PORT");
  const std::optional<Host> host = parseHost(parts->host, parts->bracketed);
  if (!host) return Status::invalidSetting(what + ": not an IPv4 address, [IPv6] address or host name");
  // Judged after the host, so when both are bad the message is about the host.
  const std::optional<std::uint16_t> port = parsePort(*parts->port);
  if (!port) return Status::invalidSetting(what + ": the port is not a number from 1 to 65535");
  return ListenAddress{host->text, *port, host->loopback};
}

namespace {

// ---- Origins ----------------------------------------------------------------

struct OriginScheme {
  // Includes the "://", so what follows the prefix in an origin is the authority.
  std::string_view prefix;
  std::uint16_t defaultPort;
};

constexpr OriginScheme kOriginSchemes[] = {{"http://", 80}, {"https://", 443}};

// An origin as a browser serializes it in the Origin header: scheme and host
// in lower case, an IPv6 host in brackets and compressed form, the port left
// out when it is the scheme's default. Nothing for a path, user information,
// a query or anything else.
std::optional<std::string> parseOrigin(std::string_view item) {
  // The views taken below point into this local copy, so the result is built as a string of its
  // own.
  const std::string text = asciiLower(item);
  for (const OriginScheme& scheme : kOriginSchemes) {
    if (!std::string_view(text).starts_with(scheme.prefix)) continue;
    // The rest must be host and port alone. The '/' of a path or the '@' of user information fits
    // neither the host, the port nor the bracket rules, so such an item is refused.
    const std::string_view authority = std::string_view(text).substr(scheme.prefix.size());
    const std::optional<HostAndPort> parts = splitAuthority(authority);
    if (!parts) return std::nullopt;
    const std::optional<Host> host = parseHost(parts->host, parts->bracketed);
    if (!host) return std::nullopt;
    std::string origin(scheme.prefix);
    origin += host->ipv6 ? "[" + host->text + "]" : host->text;
    if (parts->port) {
      const std::optional<std::uint16_t> port = parsePort(*parts->port);
      if (!port) return std::nullopt;
      // Under https, "App.Example:443" ends as "app.example" and "App.Example:8443" as
      // "app.example:8443".
      if (*port != scheme.defaultPort) origin += ":" + std::to_string(*port);
    }
    return origin;
  }
  // Reached when neither scheme matches, as with the literal origin "null".
  return std::nullopt;
}

Result<std::vector<std::string>> parseOriginList(std::string_view whole) {
  std::vector<std::string> origins;
  // An unset variable means no origins. This return comes before the split so that it is not taken
  // for a list with one empty item.
  if (whole.empty()) return origins;
  const std::string what = std::string(kAllowedOriginsVariable) + "=" + quoted(whole);
  for (const std::string_view item : splitCommaList(whole)) {
    // One bad item fails the whole list, so a stray comma stops the start instead of being
    // dropped.
    if (item.empty()) return Status::invalidSetting("empty origin in " + what);
    std::optional<std::string> origin = parseOrigin(item);
    if (!origin) {
      return Status::invalidSetting("origin " + quoted(item) + " in " + std::string(kAllowedOriginsVariable) +
                                    " is not scheme://host[:port] with scheme http or https");
    }
    // The serialized form is stored, not the item as written, because origins are later compared
    // byte for byte.
    origins.push_back(std::move(*origin));
  }
  return origins;
}

// ---- Files ------------------------------------------------------------------

// Opens `path` for reading and checks that it is a regular file: the
// descriptor, or -1 and the reason it cannot be read.
struct OpenedFile {
  int fd = -1;
  std::string problem;
};

OpenedFile openRegularFile(const std::string& path) {
  OpenedFile file;
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process may execute.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    file.problem = std::strerror(errno);
    return file;
  }
  struct stat info {};
  // The test runs on the open descriptor, not on the path, so the file checked is the file that
  // gets read. Opening a directory for reading can succeed, and this is where it is refused.
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    file.problem = "not a regular file";
    ::close(file.fd);
    // Callers test fd alone, so it must be -1 whenever problem is set; they close only a
    // descriptor they were given.
    file.fd = -1;
  }
  return file;
}

std::string cannotRead(const char* variable, const std::string& path, std::string_view problem) {
  return std::string(variable) + " " + quoted(path) + " cannot be read: " + std::string(problem);
}

// Why `path` cannot be read, or nullopt when it can.
std::optional<std::string> unreadable(const char* variable, const std::string& path) {
  // Opening is the whole test: the contents are neither read nor checked here.
  OpenedFile file = openRegularFile(path);
  if (file.fd < 0) return cannotRead(variable, path, file.problem);
  ::close(file.fd);
  return std::nullopt;
}

}  // namespace

Result<std::string> readSettingFile(const char* variable, const std::string& path, std::size_t limit) {
  OpenedFile file = openRegularFile(path);
  if (file.fd < 0) return Status::invalidSetting(cannotRead(variable, path, file.problem));
  std::string text;
  text.resize(limit + 1);  // one byte more tells a file at the limit from a longer one
  std::size_t got = 0;
  // read() may deliver fewer bytes than asked for, so the loop goes on until the end of the file
  // or a full buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    // A signal interrupted the call before it read anything; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the reason is kept before the descriptor is released.
      const int saved = errno;
      ::close(file.fd);
      return Status::invalidSetting(cannotRead(variable, path, std::strerror(saved)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(file.fd);
  // With a limit of 4, a file of 4 bytes stops at got 4 and passes, while one of 5 or more fills
  // the buffer to 5 and is refused.
  if (got > limit) {
    return Status::invalidSetting(std::string(variable) + " " + quoted(path) + " exceeds " + std::to_string(limit) +
                                  " bytes");
  }
  // Cuts off the unused tail of the buffer, which would otherwise reach the parser as zero bytes.
  text.resize(got);
  return text;
}

namespace {

// ---- The clients file ---------------------------------------------------------

std::optional<TokenHash> parseHexHash(std::string_view hex) {
  TokenHash hash{};
  // Lowercase only: the form --hash-token prints and sha256sum shows.
  if (hex.size() != 2 * hash.size() || hex.find_first_of("ABCDEF") != std::string_view::npos) return std::nullopt;
  // Two digits make one byte, so the length check above is what makes the copy below fit the array
  // exactly.
  const std::optional<std::string> bytes = decodeHex(hex);
  if (!bytes) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Each reader takes a member's value into the client, or returns what is
// wrong with it. None shows the value of token_sha256.
std::optional<std::string> readName(const JSONValue& value, HTTPClient& client) {
  if (!value.isString() || value.asString().empty()) return "\"name\" is not a non-empty string";
  client.name = value.asString();
  return std::nullopt;
}

std::optional<std::string> readTokenHash(const JSONValue& value, HTTPClient& client) {
  // Stays empty both for a value that is not a string and for one that is badly formed, so the two
  // share a message that leaves the value out.
  std::optional<TokenHash> hash;
  if (value.isString()) hash = parseHexHash(value.asString());
  if (!hash) return "\"token_sha256\" is not 64 lowercase hex digits (see kelvane-mcp --hash-token)";
  client.tokenHash = *hash;
  return std::nullopt;
}

std::optional<std::string> readReadOnly(const JSONValue& value, HTTPClient& client) {
  // The string "true" and the number 1 are refused, not converted.
  if (!value.isBool()) return "\"read_only\" is not true or false";
  client.readOnly = value.asBool();
  return std::nullopt;
}

std::optional<std::string> readTools(const JSONValue& value, HTTPClient& client) {
  // An empty array is an error because it would permit nothing, while leaving the key out permits
  // every tool.
  if (value.kind() != JSONValue::Kind::Array || value.asArray().empty()) {
    return "\"tools\" is not a non-empty array of tool names";
  }
  ToolSet tools;
  for (const JSONValue& tool : value.asArray()) {
    if (!tool.isString()) return "\"tools\" holds something other than a tool name";
    // A misspelled tool name stops the start here instead of quietly narrowing the client.
    if (!routeMethod(tool.asString())) return "unknown tool " + quoted(tool.asString()) + " in \"tools\"";
    // The set swallows a name that is listed twice.
    tools.insert(tool.asString());
  }
  client.tools = std::move(tools);
  return std::nullopt;
}

std::optional<std::string> readMatch(const JSONValue& value, HTTPClient& client) {
  constexpr std::string_view kShape =
      "\"match\" is not {\"iss_sub\":\"<issuer> <sub>\"} or {\"claim\":…,\"contains\":…}";
  if (!value.isObject()) return std::string(kShape);
  // Filled aside and moved into the client only after the checks, so a refused rule leaves the
  // client without one.
  IdentityMatch match;
  for (const auto& [key, item] : value.asObject()) {
    // Since empty strings are refused, an empty field below can only mean that its key was absent.
    if (!item.isString() || item.asString().empty()) return std::string(kShape);
    if (key == "iss_sub") {
      match.issuerSubject = item.asString();
    } else if (key == "claim") {
      match.claim = item.asString();
    } else if (key == "contains") {
      match.contains = item.asString();
    } else {
      return std::string(kShape);
    }
  }
  const bool bySubject = !match.issuerSubject.empty(), byClaim = !match.claim.empty() && !match.contains.empty();
  const bool partClaim = !match.claim.empty() || !match.contains.empty();
  // Exactly one form must be present and complete. With no keys, or with iss_sub beside claim,
  // both flags are equal and the first test refuses; with claim alone, partClaim is true and
  // byClaim false, so the second does.
  if (bySubject == partClaim || (partClaim && !byClaim)) return std::string(kShape);
  // The space is what divides the issuer from the subject, so a value without one cannot name
  // both.
  if (bySubject && match.issuerSubject.find(' ') == std::string::npos) return std::string(kShape);
  client.match = std::move(match);
  return std::nullopt;
}

// One row for each key an entry may hold: whether it must be there and which reader stores it.
struct ClientKey {
  std::string_view key;
  bool required;
  std::optional<std::string> (*read)(const JSONValue& value, HTTPClient& client);
};

// parseClient walks the rows in this order, so the order decides which of several problems is
// reported. A new key needs a row here or isClientKey refuses it.
constexpr ClientKey kClientKeys[] = {
    {"name", true, readName},    {"token_sha256", true, readTokenHash},  // unless "match" stands in its place
    {"match", false, readMatch}, {"read_only", false, readReadOnly},    {"tools", false, readTools},
};

bool isClientKey(std::string_view key) {
  for (const ClientKey& row : kClientKeys) {
    if (row.key == key) return true;
  }
  return false;
}

// "clients[2]", with the entry's name when it has one.
std::string entryLabel(std::size_t index, const JSONObject& entry) {
  std::string label = "clients[" + std::to_string(index) + "]";
  auto name = entry.find("name");
  // Runs before the entry is validated, so the name may be absent or of another type; the index
  // alone then serves as the label.
  if (name != entry.end() && name->second.isString() && !name->second.asString().empty()) {
    label += " (" + quoted(name->second.asString()) + ")";
  }
  return label;
}

// The client of one entry, or what is wrong with it.
Result<HTTPClient> parseClient(const JSONObject& entry, const std::string& label) {
  // Unknown keys come first, so a misspelled optional key such as "readonly" is an error and not a
  // restriction silently left out.
  for (const auto& [key, value] : entry) {
    if (!isClientKey(key)) return Status::invalidSetting(label + ": unknown key " + quoted(key));
  }
  HTTPClient client;
  for (const ClientKey& row : kClientKeys) {
    auto member = entry.find(std::string(row.key));
    // True on the token_sha256 row when a match rule takes its place. With both keys the entry is
    // refused, with match alone the missing hash is excused, and with neither the key is reported
    // missing.
    const bool ruled = row.key == "token_sha256" && entry.contains("match");
    if (ruled && member != entry.end()) {
      return Status::invalidSetting(label + ": \"token_sha256\" and \"match\" exclude each other");
    }
    if (member == entry.end()) {
      if (row.required && !ruled)
        return Status::invalidSetting(label + ": \"" + std::string(row.key) + "\" is missing");
      // An absent optional key leaves the default of HTTPClient: not read-only, every tool, no
      // match rule.
      continue;
    }
    if (std::optional<std::string> problem = row.read(member->second, client)) {
      return Status::invalidSetting(label + ": " + *problem);
    }
  }
  return client;
}

}  // namespace

Result<std::vector<HTTPClient>> parseClients(std::string_view fileText) {
  std::optional<JSONValue> document = parseJSON(fileText);
  if (!document) return Status::invalidSetting("not valid JSON");
  if (!document->isObject()) return Status::invalidSetting("not a JSON object {\"clients\":[...]}");
  const JSONObject& top = document->asObject();
  for (const auto& [key, value] : top) {
    if (key != "clients") return Status::invalidSetting("unknown key " + quoted(key) + " at the top level");
  }
  auto list = top.find("clients");
  if (list == top.end() || list->second.kind() != JSONValue::Kind::Array || list->second.asArray().empty()) {
    return Status::invalidSetting("\"clients\" is not a non-empty array");
  }
  std::vector<HTTPClient> clients;
  // Both maps keep the label of the first entry to use a name or hash, so the message about a
  // duplicate can point back to it.
  std::map<std::string, std::string, std::less<>> labelByName;
  std::map<TokenHash, std::string> labelByHash;
  const JSONArray& entries = list->second.asArray();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isObject()) {
      return Status::invalidSetting("clients[" + std::to_string(i) + "] is not an object");
    }
    const std::string label = entryLabel(i, entries[i].asObject());
    // Decoded before the duplicate checks, which need the name and hash already validated.
    Result<HTTPClient> client = parseClient(entries[i].asObject(), label);
    if (!client.ok()) return client.status();
    // emplace leaves an existing element alone and returns it, so named->second is the label of
    // the earlier entry.
    auto [named, newName] = labelByName.emplace(client.value().name, label);
    if (!newName) return Status::invalidSetting(label + ": the name is already used by " + named->second);
    // An entry with a match rule has no token hash to keep unique, so it bypasses the map. The end
    // iterator given in its place is not dereferenced, because newHash is true.
    auto [hashed, newHash] = client.value().match ? std::pair(labelByHash.end(), true)
                                                  : labelByHash.emplace(client.value().tokenHash, label);
    if (!newHash) return Status::invalidSetting(label + ": the token_sha256 is already used by " + hashed->second);
    clients.push_back(std::move(client.value()));
  }
  return clients;
}

Result<HTTPSettings> readHTTPSettings(std::string_view listenArgument, const EnvLookup& env) {
  HTTPSettings settings;
  auto fail = [](std::string message) { return Status::invalidSetting(std::move(message)); };

  Result<ListenAddress> listen = parseListenAddress(listenArgument, "--listen " + quoted(listenArgument));
  if (!listen.ok()) return fail(listen.status().message());
  settings.listen = listen.value();

  // Read before the clients file, since whether that file is required and whether match rules are
  // allowed both depend on it.
  Result<std::optional<OAuthSettings>> oauth = readOAuthSettings(env);
  if (!oauth.ok()) return fail(oauth.status().message());
  settings.oauth = std::move(oauth.value());

  const std::string clientsPath = env(kClientsFileVariable);
  // With OAuth on, the file is optional: every caller may come with an
  // access token instead.
  if (clientsPath.empty() && !settings.oauth) {
    return fail(std::string(kClientsFileVariable) + " is required with --listen");
  }
  if (!clientsPath.empty()) {
    Result<std::string> clientsText = readSettingFile(kClientsFileVariable, clientsPath, kMaxClientsFileBytes);
    if (!clientsText.ok()) return fail(clientsText.status().message());
    Result<std::vector<HTTPClient>> clients = parseClients(clientsText.value());
    if (!clients.ok()) {
      return fail(std::string(kClientsFileVariable) + " " + quoted(clientsPath) + ": " + clients.status().message());
    }
    settings.clients = std::move(clients.value());
    for (const HTTPClient& client : settings.clients) {
      // A match rule is tested against an OAuth identity, so without OAuth the entry could never
      // apply; the start fails instead.
      if (client.match && !settings.oauth) {
        return fail(std::string(kClientsFileVariable) + " " + quoted(clientsPath) + ": " + quoted(client.name) +
                    " has a \"match\" rule, which needs " + kOAuthIssuerVariable);
      }
    }
  }

  Result<std::vector<std::string>> origins = parseOriginList(env(kAllowedOriginsVariable));
  if (!origins.ok()) return fail(origins.status().message());
  settings.allowedOrigins = std::move(origins.value());

  settings.tlsCert = env(kTLSCertVariable);
  settings.tlsKey = env(kTLSKeyVariable);
  // An empty path counts as unset, so from here on hasCert stands for TLS being on.
  const bool hasCert = !settings.tlsCert.empty(), hasKey = !settings.tlsKey.empty();
  if (hasCert != hasKey) {
    const std::string set = hasCert ? kTLSCertVariable : kTLSKeyVariable;
    const std::string unset = hasCert ? kTLSKeyVariable : kTLSCertVariable;
    return fail(set + " is set but " + unset + " is not: set both or neither");
  }
  if (hasCert) {
    // Reports a missing or unreadable file by its variable's name at start; whether it holds a
    // usable certificate or key is not examined here.
    if (std::optional<std::string> problem = unreadable(kTLSCertVariable, settings.tlsCert)) return fail(*problem);
    if (std::optional<std::string> problem = unreadable(kTLSKeyVariable, settings.tlsKey)) return fail(*problem);
  }

  const std::string plain = env(kPlainHTTPVariable);
  // Values such as "true" or "0" are errors, so a wrong guess at the syntax is never read as a
  // choice.
  if (!plain.empty() && plain != "1") return fail(std::string(kPlainHTTPVariable) + "=" + quoted(plain) + " is not 1");
  // Checked last because it weighs three settings together. "localhost:8080" passes with neither
  // TLS nor the variable; a host name other than localhost needs one of them, even if it resolves
  // to this machine.
  if (!settings.listen.loopback && !hasCert && plain.empty()) {
    return fail("--listen " + quoted(listenArgument) + " is not a loopback address: it needs " + kTLSCertVariable +
                " and " + kTLSKeyVariable + ", or " + kPlainHTTPVariable + "=1");
  }
  return settings;
}

TokenHash hashToken(std::string_view token) {
  // SHA-256 yields 32 bytes, the exact size of TokenHash.
  TokenHash hash{};
  unsigned int length = 0;
  // SHA-256 of bytes in memory fails only when the library cannot run at all.
  EVP_Digest(token.data(), token.size(), hash.data(), &length, EVP_sha256(), nullptr);
  return hash;
}

std::optional<std::size_t> findClient(const std::vector<HTTPClient>& clients, std::string_view bearerToken) {
  // Comparing digests gives both sides the same length, whatever the length of the token
  // presented.
  const TokenHash hash = hashToken(bearerToken);
  // Stays empty when nothing matches. An entry with a match rule is passed over even if its bytes
  // compare equal, because its tokenHash means nothing.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // No early exit: every hash is compared whichever matches. The hashes are
    // unique, so at most one does.
    if (CRYPTO_memcmp(clients[i].tokenHash.data(), hash.data(), hash.size()) == 0 && !clients[i].match) found = i;
  }
  return found;
}

std::string_view firstLine(std::string_view input) {
  std::string_view line = input.substr(0, input.find('\n'));
  // A '\r' is dropped only when a line feed followed it: "abc\r\n" gives "abc", while "abc\r"
  // without a line feed keeps its last byte.
  if (line.size() < input.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string hashTokenLine(std::string_view input) {
  std::string out;
  // Hashes the line without its end, so a token piped in with a trailing newline gives the same
  // hash as the bare token. The bytes are unsigned, so those above 127 do not turn negative.
  for (unsigned char byte : hashToken(firstLine(input))) appendHex(out, byte, 2);
  out += '\n';
  return out;
}

}  // namespace kelvane
