// Quoted literals of templates: "..." with escapes, `...` raw, and '.'.
#include <cr/lib/gotemplate/tree.hpp>

#include <cr/lib/gofmt/gofmt.hpp>

#include <cstdint>

namespace cr::lib::tmpl::detail {

// Interprets a quoted literal ("..." with escapes, or `...`). Returns false on a syntax error.
bool unquote(std::string_view q, std::string& out) {
    // Cleared before any check, so after a false return out is empty or holds the part decoded
    // before the error; use it only after true.
    out.clear();
    // A lone quote character would pass as both first and last, and q.size() - 2 below would wrap
    // around.
    if (q.size() < 2) {
        return false;
    }
    char quote = q.front();
    if (q.back() != quote) {
        return false;
    }
    q = q.substr(1, q.size() - 2);
    // Raw form: backslashes and newlines are kept as written and carriage returns are dropped, so
    // CRLF becomes LF.
    if (quote == '`') {
        for (char c : q) {
            if (c != '\r') {
                out += c;
            }
        }
        return true;
    }
    auto append_rune = [&](std::uint32_t cp) {
        std::string s = gofmt::Sprintf("%c", static_cast<std::int64_t>(cp));
        out += s;
    };
    // Characters seen so far, an escape counting as one; only the '.' form tests the count, at the
    // end.
    std::size_t runes = 0;
    for (std::size_t i = 0; i < q.size();) {
        char c = q[i];
        if (c == quote && quote == '\'') {
            return false;
        }
        if (c != '\\') {
            if (c == '\n') {
                return false;
            }
            out += c;
            // UTF-8 continuation bytes (10xxxxxx) are not counted, so the two bytes C3 A9 make one
            // character.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++runes;
            }
            ++i;
            continue;
        }
        ++runes;
        // A backslash at the very end has nothing to escape.
        if (i + 1 >= q.size()) {
            return false;
        }
        char e = q[i + 1];
        i += 2;
        switch (e) {
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case '\\':
            out += '\\';
            break;
        case '\'':
        case '"':
            // Each quote may be escaped only inside its own kind: \" is an error in '...', and \'
            // is one in "...".
            if (e != quote) {
                return false;
            }
            out += e;
            break;
        case 'x':
        case 'u':
        case 'U': {
            std::size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
            // Checked up front so that q[i + k] stays in range; i already stands on the first
            // digit.
            if (i + n > q.size()) {
                return false;
            }
            // At most eight hex digits are read, which is 32 bits, so v cannot overflow.
            std::uint32_t v = 0;
            for (std::size_t k = 0; k < n; ++k) {
                char h = q[i + k];
                int d = (h >= '0' && h <= '9') ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
                if (d < 0) {
                    return false;
                }
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            i += n;
            if (e == 'x') {
                // In '.' the value is a code point; in a string it is one raw byte, so "\xc3\xa9"
                // appends exactly two bytes.
                if (quote == '\'') {
                    append_rune(v);
                } else {
                    out += static_cast<char>(v);
                }
            } else {
                // Eight digits can go past the last Unicode code point, and surrogates are not
                // characters on their own.
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
                    return false;
                }
                append_rune(v);
            }
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                // Octal takes exactly three digits: e is the first, and two more must follow.
                if (i + 2 > q.size()) {
                    return false;
                }
                std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                for (std::size_t k = 0; k < 2; ++k) {
                    char o = q[i + k];
                    if (o < '0' || o > '7') {
                        return false;
                    }
                    v = v * 8 + static_cast<std::uint32_t>(o - '0');
                }
                // Three octal digits reach 511: \377 gives 255 and is accepted, \400 gives 256 and
                // is refused.
                if (v > 255) {
                    return false;
                }
                i += 2;
                if (quote == '\'') {
                    append_rune(v);
                } else {
                    out += static_cast<char>(v);
                }
                break;
            }
            return false;
        }
    }
    // '' counts 0 and 'ab' counts 2; both are refused.
    if (quote == '\'' && runes != 1) {
        return false;
    }
    return true;
}

}  // namespace cr::lib::tmpl::detail
