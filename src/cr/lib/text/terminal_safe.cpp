/*
 * Rewrites text so that control bytes, invisible format characters and broken UTF-8 come out as
 * visible ASCII. SafeLine, SafeText and SafeLines differ only in the Breaks value they hand to
 * make_safe, which copies text that needs no care in one go and otherwise works on from the first
 * byte that does.
 */
#include <cr/lib/text/terminal_safe.hpp>

#include <cr/lib/text/utf8.hpp>

#include <utf8proc.h>

#include <cstddef>

namespace cr::lib {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

enum class Breaks { Shown, LfKept, LfAndCrlfKept };

// Also true for each byte from 0x80 up, valid UTF-8 included: it takes decoding to tell whether
// such a byte may stay.
bool needs_care(unsigned char c, Breaks breaks) {
    if (c == '\t' || (breaks != Breaks::Shown && c == '\n')) {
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
        } else if (c == '\r' && breaks == Breaks::LfAndCrlfKept && i + 1 < text.size() &&
                   text[i + 1] == '\n') {
            out += "\r\n";
            i += 2;
        } else if (c < 0x20) {
            out += '^';
            // ESC, 0x1B, becomes 0x5B, which is '['.
            out += static_cast<char>(c + 0x40);
            ++i;
        } else if (c == 0x7F) {
            out += "^?";
            ++i;
        } else {
            char32_t cp = 0;
            const std::size_t n = DecodeUtf8(text.substr(i), cp);
            if (n == 0) {  // not UTF-8: the byte alone
                out += "\\x";
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
                // Only one byte is used up, so a control byte after a broken lead byte is still
                // examined: E6 1B gives \xe6 and then ^[.
                ++i;
            } else if (cp <= 0x9F || IsFormatCharacter(cp)) {  // a C1 control or an invisible format character
                const int digits = cp > 0xFFFF ? 8 : 4;
                out += digits == 8 ? "\\U" : "\\u";
                // Highest digit first: U+202E has shifts 12, 8, 4 and 0 and gives 2, 0, 2, e.
                for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
                    out += k_hex[(cp >> shift) & 0xF];
                }
                i += n;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
        }
    }
    return out;
}

}  // namespace

bool IsFormatCharacter(char32_t cp) {
    // The range test comes first since a larger char32_t may not fit the signed type.
    return cp <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

std::string SafeLine(std::string_view text) { return make_safe(text, Breaks::Shown); }

std::string SafeText(std::string_view text) { return make_safe(text, Breaks::LfAndCrlfKept); }

std::string SafeLines(std::string_view text) { return make_safe(text, Breaks::LfKept); }

}  // namespace cr::lib
