#pragma once
// UTF-8 steps of the JSON writer and the direct decoder.
#include <cr/lib/text/utf8.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cr::lib::json::detail {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF are not); sets `cp`.
inline std::size_t utf8_length(std::string_view s, std::size_t i, std::uint32_t& cp) {
    char32_t r = 0;
    const std::size_t n = DecodeUtf8(s.substr(i), r);
    cp = static_cast<std::uint32_t>(r);
    return n;
}

// Appends the code point `cp` (a valid scalar value) as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    AppendUtf8(out, static_cast<char32_t>(cp));
}

}  // namespace cr::lib::json::detail
