/*
 * Parses JSON without exceptions and reads single members with a check of their type. The readers
 * rely on find() giving end() for a value that is not an object, so they can be called directly on
 * what parse_json returned, a discarded value included, and then give their defaults.
 */
#include "json_fields.hpp"

#include <cr/lib/jsonenc/depth.hpp>
#include <limits>

namespace cr::emu {

bool json_too_deep(std::string_view text) { return cr::lib::json::NestsDeeperThan(text); }

int json_max_depth() { return cr::lib::json::k_max_depth; }

Json parse_json(std::string_view text) {
    // The depth is measured on the raw text, before any nested value is built.
    if (json_too_deep(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

std::int64_t json_i64(const Json& j, const char* key, std::int64_t def) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
        return def;
    }
    return it->get<std::int64_t>();
}

std::uint64_t json_u64(const Json& j, const char* key, std::uint64_t def) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
        return def;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    // The bounds are tested before the cast because converting an out-of-range double to an
    // integer is undefined. 1.8e19 lies just below 2^64 (about 1.845e19): 2e19 gives the maximum,
    // -0.5 gives 0 and 7.9 gives 7.
    double d = it->get<double>();
    return d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                       : (d < 0 ? 0 : static_cast<std::uint64_t>(d));
}

std::string json_str(const Json& j, const char* key, const std::string& def) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        return def;
    }
    return it->get<std::string>();
}

bool json_bool(const Json& j, const char* key, bool def) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) {
        return def;
    }
    return it->get<bool>();
}

std::vector<std::string> json_strings(const Json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it != j.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string()) {
                out.push_back(v.get<std::string>());
            }
        }
    }
    return out;
}

}  // namespace cr::emu
