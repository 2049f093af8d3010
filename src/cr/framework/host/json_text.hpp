#pragma once
// JSON text as the host's files are written: two-blank indentation, keys in
// the order of the value, "<", ">", "&", U+2028 and U+2029 escaped, no final
// line break.
#include <nlohmann/json.hpp>

#include <string>

namespace cr::fw {

std::string IndentedJson(const nlohmann::json& value);
std::string IndentedJson(const nlohmann::ordered_json& value);

// The "[json.exception...] " prefix of a parser message removed.
std::string CleanJsonError(const std::string& what);

}  // namespace cr::fw
