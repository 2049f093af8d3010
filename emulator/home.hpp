// Writes a host configuration folder pointed at a running sandbox.
#pragma once

#include <string>

#include "service.hpp"

namespace cr::emu {

// Writes <dir>/.velmora/config.json, .cf/config.json and
// plugins/container-registry/config.json: logged in to `account` (empty = the first
// account of the fixture), IAM endpoint and regions document of the sandbox at
// `base_url`. Refuses to replace an existing host configuration.
bool write_home(Service& service, const std::string& dir, const std::string& account,
                const std::string& base_url, std::string& error);

}  // namespace cr::emu
