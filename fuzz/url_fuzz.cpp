// libFuzzer entry point for URL parsing and redirect resolution: Location
// values come from the network. The input is a base URL and a reference on
// separate lines (without a line feed, all of it is the reference, resolved
// against a fixed base). Besides crashes and sanitizer reports it traps on
// broken invariants:
//   - writing a parsed URL and parsing it again is a fixed point;
//   - a resolved reference with a path of its own carries no "." or ".."
//     segment, and resolving the result's own text gives it back;
//   - a reference without scheme or authority keeps the base's scheme, host
//     and user information;
//   - the wire form carries no user information and no fragment, and the
//     redacted form shows a password only as "***".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url.h"

namespace {

constexpr std::string_view kFixedBase = "https://user:pw@api.example.com:8443/base/dir/page?q=1#f";

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool hasDotSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return true;
    start = slash + 1;
  }
  return false;
}

void checkWrittenForms(const kelvane::Url& url) {
  const std::string written = url.str();
  const kelvane::UrlResult again = kelvane::parseUrl(written);
  require(again.ok());
  require(again.url.str() == written);

  const kelvane::UrlResult wire = kelvane::parseUrl(url.wireForm());
  require(wire.ok());
  require(!wire.url.hasUser && !wire.url.hasFragment);

  if (url.hasPassword) {
    const kelvane::UrlResult redacted = kelvane::parseUrl(url.redacted());
    require(redacted.ok());
    require(redacted.url.password == "***");
  }
  (void)url.hostname();
  (void)url.effectivePort();
  (void)url.requestTarget();
}

void checkResolution(const kelvane::Url& base, std::string_view reference) {
  const kelvane::UrlResult resolved = kelvane::resolveReference(base, reference);
  const kelvane::UrlResult parsed = kelvane::parseUrl(reference);
  require(resolved.ok() == parsed.ok());
  if (!resolved.ok()) return;
  const kelvane::Url& ref = parsed.url;
  const kelvane::Url& target = resolved.url;
  checkWrittenForms(target);
  if (!ref.path.empty()) require(!hasDotSegment(target.path));
  const bool namesAuthority = ref.hasAuthority || !ref.host.empty() || ref.hasUser || !ref.port.empty();
  if (ref.scheme.empty() && !namesAuthority) {
    require(target.scheme == base.scheme);
    require(target.host == base.host && target.port == base.port);
    require(target.user == base.user && target.password == base.password);
  }
  if (!target.scheme.empty() && !hasDotSegment(target.path)) {
    const kelvane::UrlResult again = kelvane::resolveReference(base, target.str());
    require(again.ok());
    require(again.url.str() == target.str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view reference = newline == std::string_view::npos ? input : input.substr(newline + 1);

  kelvane::UrlResult base = kelvane::parseUrl(kFixedBase);
  if (newline != std::string_view::npos) {
    kelvane::UrlResult written = kelvane::parseUrl(input.substr(0, newline));
    if (written.ok()) {
      checkWrittenForms(written.url);
      if (!written.url.scheme.empty()) base = std::move(written);
    }
  }
  if (const kelvane::UrlResult alone = kelvane::parseUrl(reference); alone.ok()) checkWrittenForms(alone.url);
  checkResolution(base.url, reference);
  (void)kelvane::quoteForMessage(input);
  return 0;
}
