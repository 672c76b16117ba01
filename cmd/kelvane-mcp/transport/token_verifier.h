// The verifier of access tokens the HTTP mode runs with OAuth on.
#pragma once

#include <event2/event.h>

#include <memory>

#include "transport/oauth_authenticator.h"
#include "transport/oauth_settings.h"

namespace kelvane {

// `oauth` must outlive it; it works on `base`'s loop.
std::unique_ptr<TokenVerifier> makeTokenVerifier(event_base* base, const OAuthSettings& oauth);

}  // namespace kelvane
