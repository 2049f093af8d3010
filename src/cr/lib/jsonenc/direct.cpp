/*
 * Reads JSON text in one forward pass, without building a tree. The methods share one position,
 * m_p, which moves towards m_end; a step that gives up part way leaves it where it stopped, so the
 * attempt has to be dropped, not resumed. Every quoted text goes through string_body, whether it
 * is kept, skipped or a member name, and so meets the same checks. skip_value walks unwanted
 * values with these same methods and shares the nesting count with the record decoding that calls
 * it. Numbers are first cut out by grammar and converted afterwards by integer_of or double_of.
 */
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/jsonenc/utf8.hpp>

#include <array>
#include <charconv>
#include <cstring>

namespace cr::lib::json::detail {

namespace {

// What a byte means inside a JSON string.
enum : unsigned char { k_plain = 0, k_quote, k_backslash, k_control, k_high };

// Filled at compile time and indexed by byte value. Entries not set here stay k_plain, 0x7F among
// them.
constexpr auto k_string_class = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = k_control;
    }
    for (int c = 0x80; c < 0x100; ++c) {
        table[c] = k_high;
    }
    table['"'] = k_quote;
    table['\\'] = k_backslash;
    return table;
}();

// Returns -1 for any other character, so that hex4 can tell a bad digit from the value 0. For 'c'
// the result is 99 - 97 + 10 = 12.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// direct_decode tries this before looking at the target type, so false must leave the position
// unmoved: the same bytes are then read as a value.
bool DirectReader::take_null() {
    if (m_end - m_p >= 4 && std::memcmp(m_p, "null", 4) == 0) {
        m_p += 4;
        return true;
    }
    return false;
}

// The length is tested before each memcmp, so a text ending in "tru" is not read past its end.
// Only the word is consumed: the x of "truex" stays for the next step.
bool DirectReader::read_bool(bool& out) {
    if (m_end - m_p >= 4 && std::memcmp(m_p, "true", 4) == 0) {
        m_p += 4;
        out = true;
        return true;
    }
    if (m_end - m_p >= 5 && std::memcmp(m_p, "false", 5) == 0) {
        m_p += 5;
        out = false;
        return true;
    }
    return false;
}

// After the opening quote: up to and past the closing one. With `out`, the
// decoded text replaces its content.
bool DirectReader::string_body(std::string* out) {
    // First byte not yet copied to `out`. For ab\ncd the escape assigns "ab" and adds the line
    // feed, start moves to the c, and the closing quote appends "cd".
    const char* start = m_p;
    // Plain runs go in whole; escapes switch to building the text piece by piece.
    bool building = false;
    while (m_p < m_end) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise give a
        // negative index.
        const unsigned char kind = k_string_class[static_cast<unsigned char>(*m_p)];
        if (kind == k_plain) {
            ++m_p;
            continue;
        }
        if (kind == k_quote) {
            if (out != nullptr) {
                if (building) {
                    out->append(start, m_p);
                } else {
                    out->assign(start, m_p);
                }
            }
            // Steps past the quote only after the copy, so the quote is not part of the text.
            // read_name_text relies on ending exactly one byte beyond it.
            ++m_p;
            return true;
        }
        if (kind == k_high) {
            std::uint32_t cp = 0;
            // A whole character is checked and stepped over at once. It stays in the current run
            // because start does not move; the code point itself is not needed.
            std::size_t n = utf8_length(std::string_view(m_p, static_cast<std::size_t>(m_end - m_p)), 0, cp);
            if (n == 0) {
                return false;
            }
            m_p += n;
            continue;
        }
        // What remains is a raw control byte or a backslash. The length test guards the read of
        // m_p[1] below.
        if (kind == k_control || m_end - m_p < 2) {
            return false;
        }
        // An escape.
        if (out != nullptr) {
            if (building) {
                out->append(start, m_p);
            } else {
                out->assign(start, m_p);
                building = true;
            }
        }
        const char e = m_p[1];
        m_p += 2;
        char simple = 0;
        switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return false;
        }
        if (e != 'u') {
            if (out != nullptr) {
                *out += simple;
            }
            start = m_p;
            continue;
        }
        // Reads exactly four hex digits, most significant first, and moves on only if all four are
        // good: 00e9 gives 0xE9.
        auto hex4 = [&](std::uint32_t& v) {
            if (m_end - m_p < 4) {
                return false;
            }
            v = 0;
            for (int k = 0; k < 4; ++k) {
                int d = hex_digit(m_p[k]);
                if (d < 0) {
                    return false;
                }
                v = (v << 4) | static_cast<std::uint32_t>(d);
            }
            m_p += 4;
            return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) {
            return false;
        }
        // A high surrogate counts only together with a low one in the very next escape.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') {
                return false;
            }
            m_p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (out != nullptr) {
            append_utf8(*out, cp);
        }
        // The next plain run begins after the escape; otherwise its raw characters would be copied
        // as well.
        start = m_p;
    }
    return false;
}

bool DirectReader::read_string(std::string& out) {
    if (!take('"')) {
        return false;
    }
    return string_body(&out);
}

bool DirectReader::skip_string() {
    if (!take('"')) {
        return false;
    }
    return string_body(nullptr);
}

bool DirectReader::read_name_text(std::string_view& name, std::string& scratch) {
    if (!take('"')) {
        return false;
    }
    const char* start = m_p;
    // With no backslash before it, the first quote must be the closing one, so the name can be a
    // view of the text. If no quote is found, string_body below fails at the end of the text.
    const char* quote = static_cast<const char*>(std::memchr(m_p, '"', static_cast<std::size_t>(m_end - m_p)));
    if (quote != nullptr && std::memchr(start, '\\', static_cast<std::size_t>(quote - start)) == nullptr) {
        // No escapes: check the bytes and take the text as it stands.
        if (!string_body(nullptr)) {
            return false;
        }
        name = std::string_view(start, static_cast<std::size_t>(m_p - 1 - start));
        return true;
    }
    if (!string_body(&scratch)) {
        return false;
    }
    // This view points into scratch and lasts only until scratch changes, so the caller must be
    // done with one name before reading the next.
    name = scratch;
    return true;
}

bool DirectReader::read_member_name(std::string_view& name, std::string& scratch) {
    if (!read_name_text(name, scratch)) {
        return false;
    }
    skip_space();
    if (!take(':')) {
        return false;
    }
    // Leaves the position on the first byte of the value; direct_decode and skip_value do not skip
    // leading blanks themselves.
    skip_space();
    return true;
}

bool DirectReader::read_number(std::string_view& text, bool& integral) {
    const char* start = m_p;
    auto digits = [&] {
        const char* from = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
        }
        return m_p > from;
    };
    // The sign is optional, so the result is ignored. It remains part of `text`, where integer_of
    // looks for it.
    take('-');
    if (take('0')) {
        // no further digits may follow a leading zero; the caller sees them as garbage
    } else if (!digits()) {
        return false;
    }
    // Decided by spelling, not by value: 1e2 is whole but counts as not integral, so an integer
    // field gives up on it.
    integral = true;
    if (take('.')) {
        integral = false;
        if (!digits()) {
            return false;
        }
    }
    if (take('e') || take('E')) {
        integral = false;
        // At most one sign is taken: in 1e+-5 the minus is left over and digits() fails.
        if (!take('+')) {
            take('-');
        }
        if (!digits()) {
            return false;
        }
    }
    text = std::string_view(start, static_cast<std::size_t>(m_p - start));
    return true;
}

// The sign picks the 64-bit type, so both ranges are used in full: -9223372036854775808 fits
// `value` and 18446744073709551615 fits `magnitude`, while one step beyond either returns false.
// -0 counts as negative with value 0.
bool integer_of(std::string_view text, bool& negative, std::int64_t& value, std::uint64_t& magnitude) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    negative = !text.empty() && text.front() == '-';
    if (negative) {
        auto r = std::from_chars(first, last, value);
        return r.ec == std::errc() && r.ptr == last;
    }
    auto r = std::from_chars(first, last, magnitude);
    return r.ec == std::errc() && r.ptr == last;
}

bool double_of(std::string_view text, double& out) {
    const char* last = text.data() + text.size();
    auto r = std::from_chars(text.data(), last, out);
    // Success needs the conversion to use up the whole text; a number too large for a double, such
    // as 1e400, fails through r.ec.
    return r.ec == std::errc() && r.ptr == last;
}

// Expects the position on the first byte of the value and picks the reader from that byte alone.
// Lists and objects recurse, which enter() bounds.
bool DirectReader::skip_value() {
    if (m_p >= m_end) {
        return false;
    }
    switch (*m_p) {
    case '"':
        return skip_string();
    case 't':
    case 'f': {
        bool b = false;
        return read_bool(b);
    }
    case 'n':
        return take_null();
    case '{': {
        ++m_p;
        // A failure after this point returns without leave(), which is harmless only because the
        // reader is not used again after giving up.
        if (!enter()) {
            return false;
        }
        skip_space();
        // The empty object is handled before the loop, since the loop demands a member each time.
        // That is also why {"a":1,} fails: after the comma, skip_string finds no quote.
        if (take('}')) {
            leave();
            return true;
        }
        bool closed = false;
        while (!closed) {
            if (!skip_string()) {
                return false;
            }
            skip_space();
            if (!take(':')) {
                return false;
            }
            skip_space();
            if (!skip_value() || !next_or_close('}', closed)) {
                return false;
            }
        }
        leave();
        return true;
    }
    case '[': {
        ++m_p;
        if (!enter()) {
            return false;
        }
        skip_space();
        if (take(']')) {
            leave();
            return true;
        }
        bool closed = false;
        while (!closed) {
            // In [1,] the comma promises another element, skip_value meets the bracket, and
            // read_number refuses it.
            if (!skip_value() || !next_or_close(']', closed)) {
                return false;
            }
        }
        leave();
        return true;
    }
    default: {
        std::string_view text;
        bool integral = false;
        if (!read_number(text, integral)) {
            return false;
        }
        // Numbers the ordinary parser refuses (out of range) are left to it.
        double d = 0;
        return integral || double_of(text, d);
    }
    }
}

}  // namespace cr::lib::json::detail
