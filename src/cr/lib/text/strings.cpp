/*
 * Trims, folds and compares text byte by byte, except in TrimSpace, which decodes UTF-8 at both
 * ends to recognise wider white space. The trimming functions return views into their argument, so
 * the caller's text must outlive the result; ToLowerASCII and ErrnoText return strings of their
 * own.
 */
#include <cr/lib/text/strings.hpp>

#include <cr/lib/text/utf8.hpp>

#include <cstddef>
#include <cstring>

namespace cr::lib {

std::string_view Trim(std::string_view s, std::string_view cutset) {
    const auto first = s.find_first_not_of(cutset);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(cutset);
    return s.substr(first, last - first + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
    const auto first = s.find_first_not_of(cutset);
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view TrimASCIISpace(std::string_view s) { return Trim(s, k_ascii_space); }

bool IsSpace(char32_t r) {
    switch (r) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero-width space, lies just past this range and is not white space here.
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view s) {
    char32_t r = 0;
    while (!s.empty()) {
        const std::size_t n = DecodeUtf8(s, r);
        if (n == 0 || !IsSpace(r)) {
            break;
        }
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // The last character starts at the last byte that is no continuation byte.
        std::size_t start = s.size() - 1;
        // Steps back over three continuation bytes at most, the longest tail a UTF-8 character
        // has: for U+3000 (E3 80 80) it goes from the last 80 to E3.
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t n = DecodeUtf8(s.substr(start), r);
        // The character must reach the end of s: with an "a" followed by a stray 80, decoding at
        // the "a" covers 1 of 2 bytes, so trimming stops.
        if (n != s.size() - start || !IsSpace(r)) {
            break;
        }
        s.remove_suffix(n);
    }
    return s;
}

std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ToLowerASCII(c);
    }
    return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) {
            return false;
        }
    }
    return true;
}

std::string ErrnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = ToLowerASCII(text[0]);
    }
    return text;
}

}  // namespace cr::lib
