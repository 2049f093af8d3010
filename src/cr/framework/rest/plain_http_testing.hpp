#pragma once
// For tests only: their stand-in servers speak plain HTTP on 127.0.0.1. The
// product never calls this, so credentials only ever travel over https
// (MayCarryCredentials in <cr/framework/rest/http.hpp>).

namespace cr::fw {

// While `allow` is set, MayCarryCredentials also accepts http URLs to a loopback
// host (localhost, 127.0.0.0/8, ::1); http to any other host stays refused.
void AllowPlainHttpLoopbackForTesting(bool allow);

}  // namespace cr::fw
