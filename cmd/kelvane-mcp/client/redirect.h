// Redirects of one call as plain rules on values: which answers are
// followed, what the follow-up request carries, and where the chain ends.
// Sending each request is the client's business, not this unit's.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "client/url.h"

namespace kelvane {

// The most requests one call sends, the first one included.
inline constexpr int kMaxRequests = 10;

// One request of a call: the first one, or a redirect's follow-up.
struct Hop {
  std::string method;
  URL url;
  bool withBody = false;  // carries the call's body
  bool withAuth = true;   // carries the bearer token
  std::string referer;    // empty: none
};

// 301, 302, 303, 307 or 308: a status that may lead elsewhere.
bool isRedirectStatus(long status);

// Whether an answer is a redirect this client follows: a redirect status
// with a Location value that is not empty (`location` is empty when the
// answer has none). Any other answer is the final one.
bool isFollowedRedirect(long status, std::string_view location);

// Whether the bearer token may travel to `target` when the call began at
// `first`: the same host name on any port, or a subdomain of it. An IPv6
// literal only keeps it for itself.
bool keepsCredentials(const URL& first, const URL& target);

// The Referer of a request to `to` that follows one to `from`: `from`
// without user information or fragment; empty (none) from https to http.
std::string refererFor(const URL& from, const URL& to);

// The request that a redirect answer with `status` to `answered` asks for at
// `target`. 301, 302 and 303 turn POST and DELETE into a GET without body;
// 307 and 308 repeat the method and the body. The token is dropped for a
// host that does not keep credentials and on a step from https to http, and
// once dropped stays dropped.
Hop followUp(const Hop& answered, long status, const URL& first, URL target);

// "GET" becomes "Get": the method word that opens a client error.
std::string methodWord(std::string_view method);

// A client error: the method word of the call's first request, the URL text
// quoted, and the cause; `fault` names its kind for the audit line.
Status clientError(std::string_view firstMethod, std::string_view urlText, std::string_view cause,
                   Status::Fault fault = Status::Fault::Other);

// The requests of one call: the first, then each follow-up its redirects
// ask for, at most kMaxRequests in all.
class RedirectChain {
 public:
  explicit RedirectChain(Hop first);

  // The request to send next.
  const Hop& current() const { return current_; }
  // The call's first request, whose method word opens every client error.
  const std::string& firstMethod() const { return firstMethod_; }

  // Takes a followed redirect answer (`status`, `location`) to the current
  // request; on success its follow-up becomes the current request. Fails
  // with the client error that ends the call when `location` does not
  // resolve against the current URL (naming the current URL), or when the
  // current request was the last one allowed (naming `location`).
  Status follow(long status, std::string_view location);

 private:
  std::string firstMethod_;
  URL first_;
  Hop current_;
  int sent_ = 1;
};

}  // namespace kelvane
