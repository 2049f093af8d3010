#pragma once
// Reading and writing one UTF-8 character.
#include <cstddef>
#include <string>
#include <string_view>

namespace cr::lib {

// Length of the well-formed UTF-8 character at the start of `s` and its code
// point in `r`; 0 when `s` is empty or does not start with one (stray or
// missing continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
inline std::size_t DecodeUtf8(std::string_view s, char32_t& r) {
    if (s.empty()) {
        return 0;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        r = b0;
        return 1;
    }
    std::size_t n = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        r = (r << 6) | (b & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Length of the character at the start of the non-empty `s` as Go reads
// strings: a byte that starts no well-formed UTF-8 character counts as one
// character of its own, U+FFFD.
inline std::size_t DecodeRune(std::string_view s, char32_t& r) {
    const std::size_t n = DecodeUtf8(s, r);
    if (n == 0) {
        r = 0xFFFD;
        return 1;
    }
    return n;
}

// Appends `r` as UTF-8; a value that is no Unicode scalar value (a surrogate or
// beyond U+10FFFF) is written as U+FFFD.
inline void AppendUtf8(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        r = 0xFFFD;
    }
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

}  // namespace cr::lib
