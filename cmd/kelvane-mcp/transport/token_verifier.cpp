#include "transport/token_verifier.h"

namespace kelvane {
namespace {

// Until the keys of the issuer are fetched, no token can be checked, and
// none is taken.
class NoKeys final : public TokenVerifier {
 public:
  void verify(std::string_view, VerifyDone done) override { done(TokenVerdict{}); }
};

}  // namespace

std::unique_ptr<TokenVerifier> makeTokenVerifier(event_base*, const OAuthSettings&) {
  return std::make_unique<NoKeys>();
}

}  // namespace kelvane
