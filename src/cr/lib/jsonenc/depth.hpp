#pragma once
// A guard against deeply nested JSON text. Parsing is iterative, but copying,
// converting and writing a parsed value recurse once per level, so a value
// nested a hundred thousand levels deep (a few hundred kilobytes of brackets)
// would exhaust the stack. Readers of outside text refuse it before parsing;
// no file or answer this program reads nests anywhere near the limit.
#include <cstddef>
#include <string_view>

namespace cr::lib::json {

inline constexpr int k_max_depth = 1000;

// Whether `text` opens more than `limit` arrays or objects inside one another
// (brackets inside strings do not count). Works on any text, valid or not.
inline bool NestsDeeperThan(std::string_view text, int limit = k_max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace cr::lib::json
