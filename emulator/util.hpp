// Small helpers of the sandbox: random identifiers, hashes, encodings, tokens.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace cr::emu {

std::vector<std::string> split(const std::string& text, char sep);
// Seconds since the epoch.
std::int64_t now_s();
std::string random_hex(std::size_t bytes);
std::string uuid4();
std::string sha256_hex(std::string_view data);
std::string base64(std::string_view data);
std::string base64url(std::string_view data);
// A signed JSON Web Token (HS256) with these claims.
std::string make_jwt(const nlohmann::ordered_json& claims, const std::string& key);
// Name and version of a Helm chart archive (gzip-compressed tar holding <name>/Chart.yaml).
bool chart_identity(const std::string& archive, std::string& name, std::string& version, std::string& error);
// The built-in fixture (emulator/fixtures/default.json).
std::string_view default_fixture_text();

}  // namespace cr::emu
