// Members of a JSON object read with a default: a member that is missing or of another
// type gives the default, so that fixtures and request bodies never throw here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace cr::emu {

using Json = nlohmann::ordered_json;

// Parses JSON text from outside (a fixture, a request body, a Dockerfile's JSON form).
// Text that is not JSON, or that nests deeper than the plug-in itself accepts, gives a
// discarded value: copying and writing a value recurse once per level, so a value
// nested a hundred thousand levels deep would exhaust the stack.
Json parse_json(std::string_view text);
// Whether `text` nests arrays and objects deeper than parse_json accepts
// (json_max_depth() levels).
bool json_too_deep(std::string_view text);
int json_max_depth();

std::int64_t json_i64(const Json& j, const char* key, std::int64_t def = 0);
// Negative numbers give 0; numbers past the range give all bits set.
std::uint64_t json_u64(const Json& j, const char* key, std::uint64_t def = 0);
std::string json_str(const Json& j, const char* key, const std::string& def = "");
bool json_bool(const Json& j, const char* key, bool def = false);
// The strings of an array member; other elements are skipped.
std::vector<std::string> json_strings(const Json& j, const char* key);

}  // namespace cr::emu
