// The IAM token service (POST /identity/token) and the check of the bearer token that
// every registry and scanning API request carries.
#pragma once

#include "routes.hpp"

namespace cr::emu {

// The guard of the API routes: a known, unexpired access token, a region whose API is
// enabled, and an account header naming a usable account of the token's user, which
// becomes `c.account`.
bool authenticate(Ctx& c, HttpResponse& err);

}  // namespace cr::emu
