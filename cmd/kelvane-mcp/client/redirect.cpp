#include "client/redirect.h"

#include <utility>

#include "base/ascii.h"

namespace kelvane {

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isFollowedRedirect(long status, std::string_view location) {
  return isRedirectStatus(status) && !location.empty();
}

bool keepsCredentials(const URL& first, const URL& target) {
  const std::string origin = first.hostname();
  const std::string dest = target.hostname();
  if (dest == origin) return true;
  if (dest.find_first_of(":%") != std::string::npos) return false;
  return dest.ends_with("." + origin);
}

std::string refererFor(const URL& from, const URL& to) {
  if (from.scheme == "https" && to.scheme == "http") return {};
  return from.wireForm();
}

Hop followUp(const Hop& answered, long status, const URL& first, URL target) {
  Hop next = answered;
  if (status == 301 || status == 302 || status == 303) {  // a GET stays a GET
    next.method = "GET";
    next.withBody = false;
  }
  const bool downgrade = answered.url.scheme == "https" && target.scheme == "http";
  next.withAuth = answered.withAuth && !downgrade && keepsCredentials(first, target);
  next.referer = refererFor(answered.url, target);
  next.url = std::move(target);
  return next;
}

std::string methodWord(std::string_view method) {
  if (method.empty()) return {};
  return std::string(1, method.front()) + asciiLower(method.substr(1));
}

Status clientError(std::string_view firstMethod, std::string_view urlText, std::string_view cause,
                   Status::Fault fault) {
  return Status::clientError(methodWord(firstMethod) + " " + quoteForMessage(urlText) + ": " + std::string(cause),
                             fault);
}

RedirectChain::RedirectChain(Hop first) : firstMethod_(first.method), first_(first.url), current_(std::move(first)) {}

Status RedirectChain::follow(long status, std::string_view location) {
  Result<URL> target = resolveReference(current_.url, location);
  if (!target.ok()) {
    return clientError(firstMethod_, current_.url.redacted(),
                       "failed to parse Location header " + unparsableURL(location, target.status().message()),
                       Status::Fault::Redirect);
  }
  if (sent_ == kMaxRequests) {
    return clientError(firstMethod_, maskPassword(location),
                       "stopped after " + std::to_string(kMaxRequests) + " redirects", Status::Fault::Redirect);
  }
  current_ = followUp(current_, status, first_, std::move(target.value()));
  ++sent_;
  return Status::OK();
}

}  // namespace kelvane
