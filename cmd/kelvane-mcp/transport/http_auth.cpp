#include "transport/http_auth.h"

namespace kelvane {

StaticTokens::StaticTokens(const std::vector<HTTPClient>& clients, const ToolAccess& process) : clients_(clients) {
  views_.reserve(clients.size());
  for (const HTTPClient& client : clients) {
    // Over HTTP every era gets the titles, hints and instructions.
    views_.push_back(
        makeToolView(process.narrowedFor(client.name, client.readOnly, client.tools), "private", LegacyHints::On));
  }
}

void StaticTokens::admit(const RequestHead& head, AdmissionDone done) {
  const std::optional<std::string_view> token = presentedToken(head);
  std::optional<Caller> caller = token ? callerFor(*token) : std::nullopt;
  if (!caller) return done(unauthorized());
  done(std::move(*caller));
}

std::optional<Caller> StaticTokens::callerFor(std::string_view token) const {
  const std::optional<std::size_t> found = findClient(clients_, token);
  if (!found) return std::nullopt;
  const HTTPClient& client = clients_[*found];
  // A request state issued to a client is good for that client only.
  return Caller{client.name, client.name, &views_[*found], false, std::nullopt};
}

}  // namespace kelvane
