// Characters: UTF-8 decoding, printable characters, escapes and quoting.
#include <cr/lib/gofmt/detail.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/utf8.hpp>

namespace cr::lib::gofmt {

namespace detail {

// Decodes one UTF-8 sequence at `s[i]`; returns its length (1 for an invalid byte, `cp` = U+FFFD).
std::size_t decode_rune(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
    // DecodeUtf8 gives 0 when the bytes at `i` do not decode. The length returned is then 1, so
    // loops that add it to their index still move on and resynchronise at the next byte.
    const std::size_t n = DecodeUtf8(s.substr(i), cp);
    valid = n != 0;
    if (!valid) {
        cp = 0xFFFD;
        return 1;
    }
    return n;
}

// Each undecodable byte counts as one character, so the result can be smaller than s.size() but
// never larger.
std::size_t rune_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool valid;
        i += decode_rune(s, i, cp, valid);
        ++n;
    }
    return n;
}

void append_rune(std::string& out, char32_t cp) {
    AppendUtf8(out, cp);
}

bool is_print(char32_t r) { return IsPrint(r); }

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
    // Tested before printability: the quote and the backslash are printable and would otherwise be
    // written bare, ending the literal early.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (ascii_only ? (r < 0x80 && is_print(r)) : is_print(r)) {
        append_rune(out, r);
        return;
    }
    switch (r) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\v':
        out += "\\v";
        return;
    default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
        out += "\\x";
        out += k_lower_hex[(r >> 4) & 0xF];
        out += k_lower_hex[r & 0xF];
    } else if (r < 0x10000) {
        out += "\\u";
        // Shifts of 12, 8, 4 and 0 yield exactly four digits, high digit first, with leading zeros
        // kept.
        for (int s = 12; s >= 0; s -= 4) {
            out += k_lower_hex[(r >> s) & 0xF];
        }
    } else {
        out += "\\U";
        for (int s = 28; s >= 0; s -= 4) {
            out += k_lower_hex[(r >> s) & 0xF];
        }
    }
}

// A raw literal has no escapes, so one character that cannot stand in it literally rules out the
// whole text. Tab is the one control character below space let through; empty text passes.
bool can_backquote(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool valid;
        std::size_t n = decode_rune(s, i, cp, valid);
        if (!valid) {
            return false;
        }
        if (cp == '`' || cp == 0xFEFF || (cp < ' ' && cp != '\t') || cp == 0x7F) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace detail

std::string Quote(std::string_view s, bool ascii_only) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool valid;
        std::size_t n = detail::decode_rune(s, i, cp, valid);
        if (!valid) {
            // The escape is built from the source byte, because cp already holds U+FFFD here. A
            // lone 0xFF becomes \xff, while a correctly encoded U+FFFD takes the normal path
            // below. The unsigned cast keeps the table index from going negative.
            auto c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += detail::k_lower_hex[c >> 4];
            out += detail::k_lower_hex[c & 0xF];
            i += 1;
            continue;
        }
        detail::append_escaped_rune(out, cp, '"', ascii_only);
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace cr::lib::gofmt
