#include <cr/lib/text/terminal_safe.hpp>

#include <cstddef>

namespace cr::lib {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

enum class Breaks { shown, lf_kept, lf_and_crlf_kept };

// Length of the well-formed UTF-8 sequence starting at `s[i]` (a byte >= 0x80),
// or 0 when the byte there does not start one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < n) {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

bool needs_care(unsigned char c, Breaks breaks) {
    if (c == '\t' || (breaks != Breaks::shown && c == '\n')) {
        return false;
    }
    return c < 0x20 || c >= 0x7F;
}

std::string make_safe(std::string_view text, Breaks breaks) {
    std::size_t i = 0;
    while (i < text.size() && !needs_care(static_cast<unsigned char>(text[i]), breaks)) {
        ++i;
    }
    if (i == text.size()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text.substr(0, i));
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_care(c, breaks)) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\r' && breaks == Breaks::lf_and_crlf_kept && i + 1 < text.size() &&
                   text[i + 1] == '\n') {
            out += "\r\n";
            i += 2;
        } else if (c < 0x20) {
            out += '^';
            out += static_cast<char>(c + 0x40);
            ++i;
        } else if (c == 0x7F) {
            out += "^?";
            ++i;
        } else if (const std::size_t n = utf8_length(text, i); n == 0) {
            out += "\\x";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto cp = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+009F
            out += "\\u00";
            out += k_hex[cp >> 4];
            out += k_hex[cp & 0xF];
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string SafeLine(std::string_view text) { return make_safe(text, Breaks::shown); }

std::string SafeText(std::string_view text) { return make_safe(text, Breaks::lf_and_crlf_kept); }

std::string SafeLines(std::string_view text) { return make_safe(text, Breaks::lf_kept); }

}  // namespace cr::lib
