/*
 * Turns template values into text that fits one output context: HTML text, an attribute, a URL, a
 * srcset, CSS, or a JavaScript string, regular expression or value. call_escaper picks the escaper
 * by id; most of them first flatten their arguments with stringify and then rewrite the text
 * character by character, while JavaScript values go through json_marshal to keep their structure.
 * Filters do not repair a value they reject: they put a fixed marker in its place. Three plain
 * string escapers and helpers that classify attribute names, decode CSS and HTML escapes and quote
 * text stand beside this path. The lookup tables are constant, so calls share no changing state.
 */
#include <cr/lib/gotemplate/escape.hpp>
#include <cr/lib/gofmt/detail.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/utf8.hpp>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace cr::lib::tmpl::detail {

using gofmt::Kind;

namespace {

constexpr char k_upper_hex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Works byte by byte: each character replaced here is ASCII, and the bytes of a multi-byte UTF-8
// sequence are all 0x80 or above, so such sequences pass through whole.
std::string escape_html_text(std::string_view s, bool plus) {
    std::string out;
    // A lower bound, as no input byte shrinks; the string still grows when entities are added.
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '+':
            out += plus ? "&#43;" : "+";
            break;
        case '\0':
            // These three bytes are U+FFFD in UTF-8, so the output never holds a NUL.
            out += "\xEF\xBF\xBD";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Handles ASCII bytes directly and decodes the rest as code points, keeping the printable ones.
// The surrounding quotes are left to the caller.
std::string escape_js_string(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '<':
                // Angle brackets, the ampersand and the equals sign are written as code escapes,
                // so the result holds no raw HTML markup while JavaScript still reads the same
                // characters.
                out += "\\u003C";
                break;
            case '>':
                out += "\\u003E";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '=':
                out += "\\u003D";
                break;
            default:
                if (c < ' ') {
                    out += "\\u00";
                    out += k_upper_hex[c >> 4];
                    out += k_upper_hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = DecodeRune(s.substr(i), cp);
        if (gofmt::IsPrint(cp)) {  // an invalid byte reads as U+FFFD and passes as it is
            out.append(s.substr(i, n));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
            out += buf;
        }
        i += n;
    }
    return out;
}

// Encodes bytes, not code points: é, stored as C3 A9, becomes %C3%A9. A space becomes a plus sign,
// the form used in query strings, so a literal plus has to be encoded as %2B.
std::string escape_query(std::string_view s) {
    std::string out;
    for (char ch : s) {
        // The unsigned copy matters: where char is signed, a byte of 0x80 or above would be
        // negative, and c >> 4 would index before the start of the digit table.
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += k_upper_hex[c >> 4];
            out += k_upper_hex[c & 0xF];
        }
    }
    return out;
}

namespace {

// Stands in for a value that a filter rejects. It is made of letters alone, so it can stand in a
// name, a URL or a CSS value without further escaping.
constexpr char k_filter_failsafe[] = "ZgotmplZ";
constexpr char k_lower_hex[] = "0123456789abcdef";

// `v` with its pointers followed while they are not nil.
Value deref(Value v) {
    // A nil pointer ends the walk and is returned as it is, so callers still have to deal with nil
    // after this call.
    while (v.kind() == Kind::Pointer && !v.is_nil()) {
        Value e = v.elem();
        v = std::move(e);
    }
    return v;
}

// The arguments as one text: a lone text as it is, else their default forms
// (missing values left out).
std::string stringify(const std::vector<Value>& args) {
    // The shortcut follows pointers first, so a lone pointer to a string gives that string. The
    // test is on the exact type: a value of another type with string kind goes on to FormatPrint.
    if (args.size() == 1) {
        Value v = deref(args[0]);
        if (v.type() == gofmt::string_type()) {
            return v.as_string();
        }
    }
    std::vector<Value> kept;
    for (const Value& a : args) {
        if (a.valid()) {
            kept.push_back(deref(a));
        }
    }
    return gofmt::FormatPrint(kept);
}

// Unlike stringify, keeps missing values in the list, so FormatPrint receives one entry for each
// argument. The shortcut tests the argument before following pointers; a lone pointer to a string
// therefore takes the longer way.
std::string eval_args_text(const std::vector<Value>& args) {
    if (args.size() == 1 && args[0].type() == gofmt::string_type()) {
        return args[0].as_string();
    }
    std::vector<Value> all;
    for (const Value& a : args) {
        all.push_back(a.valid() ? deref(a) : a);
    }
    return gofmt::FormatPrint(all);
}

// Replaces the characters of `s` that have an entry in `table` (by code point).
template <class Table>
std::string html_replacer(std::string_view s, const Table& table, bool bad_runes) {
    // Everything before `written` has already been dealt with, so unchanged runs are copied in one
    // piece when the next replacement comes. For "a<b", the '<' at i = 1 appends "a" and "&lt;"
    // and sets written to 2; the tail "b" is added at the end.
    std::string b;
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = 0;
        const std::size_t w = DecodeRune(s.substr(i), r);
        // Code points beyond the table get an empty view, which means the same as an empty table
        // entry: no replacement.
        std::string_view repl = r < table.size() ? table[r] : std::string_view();
        if (!repl.empty()) {
            b.append(s.substr(written, i - written));
            b.append(repl);
            written = i + w;
        } else if (r >= table.size() && !bad_runes && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
            // With bad_runes false, these ranges are written as numeric references, U+FDD0 as
            // &#xfdd0; for instance. U+FFFD lies in the second range, so a byte that is not valid
            // UTF-8 comes out as &#xfffd; too.
            b.append(s.substr(written, i - written));
            char buf[16];
            std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r));
            b += buf;
            written = i + w;
        }
        i += w;
    }
    // Each replacement moves `written` past at least one byte, so zero means that nothing was
    // replaced and the input can be returned unchanged.
    if (written == 0) {
        return std::string(s);
    }
    b.append(s.substr(written));
    return b;
}

using Table = std::array<std::string_view, 0x61>;

constexpr Table make_html_table(bool amp) {
    // Value initialisation leaves each unset entry as an empty view, which html_replacer takes as
    // "keep the character".
    Table t{};
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    if (amp) {
        t['&'] = "&amp;";
    }
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}

// Extends the HTML set with white space, the equals sign and the backtick, for attribute values
// without quotes: there a raw space would end the value and let the rest be read as further
// attributes.
constexpr Table make_nospace_table(bool amp) {
    Table t{};
    t[0] = "&#xfffd;";
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['"'] = "&#34;";
    if (amp) {
        t['&'] = "&amp;";
    }
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['='] = "&#61;";
    t['>'] = "&gt;";
    // The backtick is 0x60, the last index of a table of 0x61 entries. A character with a higher
    // code needs a larger Table first.
    t['`'] = "&#96;";
    return t;
}

constexpr Table k_html_table = make_html_table(true);
constexpr Table k_nospace_table = make_nospace_table(true);

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes what may not stand in a URL; `norm` keeps the reserved
// characters and existing escapes (normalising a URL rather than encoding a part).
bool process_url_onto(std::string_view s, bool norm, std::string& b) {
    // Same scheme as in html_replacer: `written` is the end of the input already handled, and each
    // encoded byte flushes the kept run before it.
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
        case '[':
        case ']':
            if (norm) {
                // Inside the switch, continue moves on to the next character and keeps this one,
                // while break leaves the switch and reaches the encoding below.
                continue;
            }
            break;
        case '-':
        case '.':
        case '_':
        case '~':
            continue;
        case '%':
            // An escape is kept when two hex digits follow. With norm, "a b%20" gives "a%20b%20";
            // without it, the percent sign is encoded as well and the result is "a%20b%2520". A
            // percent sign at the end, as in "50%", becomes %25 in both modes.
            if (norm && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
                continue;
            }
            break;
        default:
            // Quotes, parentheses, spaces and the bytes of non-ASCII characters all end up here
            // and are encoded in both modes.
            if (is_alnum(static_cast<unsigned char>(c))) {
                continue;
            }
            break;
        }
        b.append(s.substr(written, i - written));
        const auto u = static_cast<unsigned char>(c);
        b += '%';
        b += k_lower_hex[u >> 4];
        b += k_lower_hex[u & 0xF];
        written = i + 1;
    }
    b.append(s.substr(written));
    // True when at least one byte was encoded. The full text has been appended to `b` in either
    // case, so a caller may ignore the result, as filter_srcset_element does.
    return written != 0;
}

// Judges a URL by its scheme, the text before the first colon. No colon means a relative URL,
// which is accepted. A slash before the colon puts the colon inside a path, so "a/b:c" passes as
// well, while "javascript:x" is refused. The scheme is compared without regard to case.
bool is_safe_url(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view protocol = s.substr(0, colon);
        if (protocol.find('/') == std::string_view::npos && !EqualFoldASCII(protocol, "http") &&
            !EqualFoldASCII(protocol, "https") && !EqualFoldASCII(protocol, "mailto")) {
            return false;
        }
    }
    return true;
}

std::string url_processor(bool norm, const std::vector<Value>& args) {
    const std::string s = stringify(args);
    std::string b;
    // When nothing had to be encoded, `b` equals `s`, so either string gives the same result.
    if (process_url_onto(s, norm, b)) {
        return b;
    }
    return s;
}

bool is_html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// Handles one candidate, s[left, right), as leading space, a URL and the metadata after it. For "
// a.png 2x" with left 0, start is 1 and end is 6, so the URL is "a.png" and the metadata " 2x".
void filter_srcset_element(std::string_view s, std::size_t left, std::size_t right, std::string& b) {
    std::size_t start = left;
    while (start < right && is_html_space(static_cast<unsigned char>(s[start]))) {
        ++start;
    }
    // Without white space after the URL, it runs to the end of the candidate. A blank candidate
    // leaves an empty URL, which is accepted, and its white space is copied through.
    std::size_t end = right;
    for (std::size_t i = start; i < right; ++i) {
        if (is_html_space(static_cast<unsigned char>(s[i]))) {
            end = i;
            break;
        }
    }
    const std::string_view url = s.substr(start, end - start);
    if (is_safe_url(url)) {
        bool metadata_ok = true;
        // The metadata is copied without encoding, so it may hold just white space, ASCII letters
        // and digits.
        for (std::size_t i = end; i < right; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (!is_html_space(c) && !is_alnum(c)) {
                metadata_ok = false;
                break;
            }
        }
        if (metadata_ok) {
            b.append(s.substr(left, start - left));
            // Normalises rather than encodes, since this is a whole URL whose slashes and existing
            // escapes must keep their meaning.
            process_url_onto(url, true, b);
            b.append(s.substr(end, right - end));
            return;
        }
    }
    // The marker replaces the whole candidate, with its white space and metadata; the other
    // candidates in the list are not affected.
    b += '#';
    b += k_filter_failsafe;
}

// Splits at each comma and checks the pieces separately, so one bad URL does not discard the rest:
// "a.png 1x, javascript:b 2x" becomes "a.png 1x,#ZgotmplZ".
std::string srcset_escaper(const std::vector<Value>& args) {
    const std::string s = stringify(args);
    std::string b;
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
            filter_srcset_element(s, written, i, b);
            b += ',';
            written = i + 1;
        }
    }
    // The last candidate has no comma after it, so the loop never reaches it; a text without
    // commas is handled here as a whole.
    filter_srcset_element(s, written, s.size(), b);
    return b;
}

// JavaScript string escapes; `regexp` also escapes what a regular expression reads.
std::string js_replace(std::string_view s, bool regexp) {
    std::string b;
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = 0;
        const std::size_t w = DecodeRune(s.substr(i), r);
        std::string repl;
        // Must come before the test for r < 0x80, which would otherwise take the control
        // characters and let them through unchanged.
        if (r < 0x20) {
            switch (r) {
            case '\t':
                repl = "\\t";
                break;
            case '\n':
                repl = "\\n";
                break;
            case '\f':
                repl = "\\f";
                break;
            case '\r':
                repl = "\\r";
                break;
            default:
                repl = "\\u00";
                repl += k_lower_hex[r >> 4];
                repl += k_lower_hex[r & 0xF];
                break;
            }
        } else if (r == 0x2028) {
            // JavaScript counts U+2028 and U+2029 as line terminators, and older engines end a
            // string literal at a raw one.
            repl = "\\u2028";
        } else if (r == 0x2029) {
            repl = "\\u2029";
        } else if (r < 0x80) {
            switch (r) {
            case '"':
                // Quotes are written by code rather than with a backslash, so the result has no
                // raw quote that could also close an HTML attribute around the script.
                repl = "\\u0022";
                break;
            case '&':
                repl = "\\u0026";
                break;
            case '\'':
                repl = "\\u0027";
                break;
            case '+':
                // Applies in both modes. Inside a regular expression the code escape stands for a
                // literal plus, not the repeat operator, so '+' is absent from the list of
                // operators below.
                repl = "\\u002b";
                break;
            case '/':
                // A raw slash would end a regular expression literal.
                repl = "\\/";
                break;
            case '<':
                repl = "\\u003c";
                break;
            case '>':
                repl = "\\u003e";
                break;
            case '\\':
                repl = "\\\\";
                break;
            case '`':
                // A backtick delimits template literals but has no special meaning inside a
                // regular expression, so it is left alone there.
                if (!regexp) {
                    repl = "\\u0060";
                }
                break;
            case '$':
            case '(':
            case ')':
            case '*':
            case '-':
            case '.':
            case '?':
            case '[':
            case ']':
            case '^':
            case '{':
            case '|':
            case '}':
                // In a regular expression these would act as operators: "a.b" becomes "a\.b" and
                // matches just that text. In a string they are ordinary characters and stay as
                // they are.
                if (regexp) {
                    repl = std::string("\\") + static_cast<char>(r);
                }
                break;
            default:
                break;
            }
        }
        if (!repl.empty()) {
            b.append(s.substr(written, i - written));
            b += repl;
            written = i + w;
        }
        i += w;
    }
    if (written == 0) {
        return std::string(s);
    }
    b.append(s.substr(written));
    return b;
}

// A JSON text of `v` into `out`; false with `error` for values JSON cannot hold.
bool json_marshal(const Value& v, std::string& out, std::string& error);

// Appends a quoted JSON string to `out`; used for map keys and field names as well as for string
// values.
void json_string(std::string_view s, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out += k_lower_hex[c >> 4];
                out += k_lower_hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += k_lower_hex[c >> 4];
                    out += k_lower_hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        char32_t r = 0;
        // A length of zero means the bytes here are not valid UTF-8. One replacement character is
        // written and the loop steps a single byte, so it always advances and can pick up the next
        // good sequence.
        const std::size_t n = DecodeUtf8(s.substr(i), r);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Allowed raw in JSON, but escaped because the text is embedded in JavaScript, where they
        // are line terminators.
        if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// Appends `f` as a JSON number. NaN and the infinities have no JSON form, so they are reported
// through `error` and `out` is left untouched.
bool json_float(double f, bool is32, std::string& out, std::string& error) {
    if (std::isnan(f) || std::isinf(f)) {
        const Value arg[] = {Value::Float(f)};
        error = "json: unsupported value: " + gofmt::Format("%v", arg);
        return false;
    }
    // Shortest digits, written out unless very large or very small.
    const double a = std::fabs(f);
    // 1e-6 is still written out as 0.000001 and 1e21 is the first large value with an exponent.
    // Zero is excluded because it would otherwise count as very small.
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    std::string t = gofmt::detail::format_float_abs(a, exp ? 'e' : 'f', -1, is32);
    if (exp) {
        // 1e-07 is written 1e-7.
        const std::size_t n = t.size();
        // The positions count from the end: in "1e-07", n is 5 and index n - 2 holds the 0 to
        // erase. Positive exponents need no such step, as they start at 21 and already have two
        // digits.
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
            t.erase(n - 2, 1);
        }
    }
    // The digits were made from the absolute value, so the sign is added here. Testing the sign
    // bit instead of f < 0 also keeps the sign of negative zero, written -0.
    if (std::signbit(f)) {
        out += '-';
    }
    out += t;
    return true;
}

// Recursive, and appends as it goes: after a false return `out` may hold the start of an
// unfinished text, so the caller must discard it and use `error`.
bool json_marshal(const Value& v, std::string& out, std::string& error) {
    switch (v.kind()) {
    case Kind::Invalid:
        out += "null";
        return true;
    case Kind::Bool:
        out += v.as_bool() ? "true" : "false";
        return true;
    case Kind::Int:
        out += std::to_string(v.as_int());
        return true;
    case Kind::Uint:
        out += std::to_string(v.as_uint());
        return true;
    case Kind::Float:
        // The type name selects the shortest digits that identify a 32-bit value; without it, the
        // extra digits from widening to double would show.
        return json_float(v.as_float(), v.type()->name == "float32", out, error);
    case Kind::Complex:
        error = "json: unsupported type: " + v.type()->name;
        return false;
    case Kind::String:
        json_string(v.as_string(), out);
        return true;
    case Kind::Pointer:
        if (v.is_nil()) {
            out += "null";
            return true;
        }
        return json_marshal(v.elem(), out, error);
    case Kind::Slice:
        // A nil slice is written as null, while an empty slice that is not nil gives [].
        if (v.is_nil()) {
            out += "null";
            return true;
        }
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            if (!json_marshal(v.at(i), out, error)) {
                return false;
            }
        }
        out += ']';
        return true;
    case Kind::Map: {
        if (v.is_nil()) {
            out += "null";
            return true;
        }
        const gofmt::TypeInfo* key = v.type()->key;
        // Strings and integers are the key kinds that the code below can turn into text. The test
        // is skipped when the type records no key type.
        if (key && key->kind != Kind::String && key->kind != Kind::Int && key->kind != Kind::Uint) {
            error = "json: unsupported type: " + v.type()->name;
            return false;
        }
        out += '{';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            const Value& k = v.map_key(i);
            // JSON keys must be strings, so integer keys are converted and quoted: the key 1
            // becomes "1". Entries keep the order in which the map value lists them.
            json_string(k.kind() == Kind::String ? k.as_string()
                        : k.kind() == Kind::Int  ? std::to_string(k.as_int())
                                                 : std::to_string(k.as_uint()),
                        out);
            out += ':';
            if (!json_marshal(v.map_value(i), out, error)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    case Kind::Struct: {
        out += '{';
        const auto& names = v.type()->fields;
        // Stops at the shorter of the two counts, so a field without a name is left out rather
        // than read past the end of `names`.
        for (std::size_t i = 0; i < v.size() && i < names.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            json_string(names[i], out);
            out += ':';
            if (!json_marshal(v.at(i), out, error)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    }
    // A kind without a case adds nothing and still succeeds; js_val_escaper turns an empty result
    // into null.
    return true;
}

bool is_js_ident_part(unsigned char c) { return c == '$' || c == '_' || is_alnum(c); }

// Writes its arguments as a JavaScript expression. A single argument keeps its type, so a slice
// becomes an array and a struct an object; with another number of arguments their printed text
// becomes one string.
std::string js_val_escaper(const std::vector<Value>& args) {
    Value a;
    if (args.size() == 1) {
        a = deref(args[0]);
    } else {
        std::vector<Value> all;
        for (const Value& x : args) {
            all.push_back(x.valid() ? deref(x) : x);
        }
        a = Value::String(gofmt::FormatPrint(all));
    }
    std::string b;
    std::string error;
    if (!json_marshal(a, b, error)) {
        std::string text = error;
        for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at + 3)) {
            text.replace(at, 2, "* /");
        }
        // The expression still evaluates to null, so the script around it keeps its syntax, and
        // the comment shows the reason in the output.
        return " /* " + text + " */null ";
    }
    if (b.empty()) {
        return " null ";
    }
    // A value next to a name or number would run into it.
    const bool pad = is_js_ident_part(static_cast<unsigned char>(b.front())) ||
                     is_js_ident_part(static_cast<unsigned char>(b.back()));
    // Without the spaces, the keyword return directly followed by true would read as the single
    // name returntrue. The number 42 becomes " 42 ", while a quoted string or an array is left
    // without padding.
    return pad ? " " + b + " " : b;
}

// Replaces characters that matter in CSS or HTML with a backslash and their code in hex, copying
// unchanged runs with the same `written` scheme as html_replacer.
std::string css_escaper(const std::vector<Value>& args) {
    const std::string s = stringify(args);
    std::string b;
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = 0;
        const std::size_t w = DecodeRune(std::string_view(s).substr(i), r);
        std::string_view repl;
        switch (r) {
        case 0:
            repl = "\\0";
            break;
        case '\t':
            repl = "\\9";
            break;
        case '\n':
            repl = "\\a";
            break;
        case '\f':
            repl = "\\c";
            break;
        case '\r':
            repl = "\\d";
            break;
        case '"':
            repl = "\\22";
            break;
        case '&':
            repl = "\\26";
            break;
        case '\'':
            repl = "\\27";
            break;
        case '(':
            repl = "\\28";
            break;
        case ')':
            repl = "\\29";
            break;
        case '+':
            repl = "\\2b";
            break;
        case '/':
            repl = "\\2f";
            break;
        case ':':
            repl = "\\3a";
            break;
        case ';':
            repl = "\\3b";
            break;
        case '<':
            repl = "\\3c";
            break;
        case '>':
            repl = "\\3e";
            break;
        case '\\':
            repl = "\\\\";
            break;
        case '{':
            repl = "\\7b";
            break;
        case '}':
            repl = "\\7d";
            break;
        default:
            break;
        }
        if (!repl.empty()) {
            b.append(s, written, i - written);
            b.append(repl);
            written = i + w;
            // A CSS hex escape goes on through following hex digits and swallows one white space
            // after it. "a<b" must therefore become "a\3c b", as "\3cb" would name another
            // character; "a<z" needs no space. At the end of the text a space is added because the
            // template may continue with a digit. The doubled backslash is not a hex escape and is
            // exempt.
            if (repl != "\\\\" && (written == s.size() || is_hex(s[written]) ||
                                   std::string_view("\t\n\f\r ").find(s[written]) != std::string_view::npos)) {
                b += ' ';
            }
        }
        i += w;
    }
    if (written == 0) {
        return s;
    }
    b.append(s, written, std::string::npos);
    return b;
}

std::string css_value_filter(const std::vector<Value>& args) {
    // Decodes escapes before checking, so that a character written as an escape is judged like the
    // character itself. The decoded text is also what is returned.
    const std::string b = decode_css(stringify(args));
    std::string id;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const char c = b[i];
        switch (c) {
        // These can end or nest a value, start a comment or open a function call or block, so a
        // single one rejects the whole value.
        case 0:
        case '"':
        case '\'':
        case '(':
        case ')':
        case '/':
        case ';':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '`':
        case '{':
        case '}':
            return k_filter_failsafe;
        case '-':
            // A single hyphen is common in values such as "inline-block"; two in a row are
            // refused. The test on i keeps b[i - 1] inside the string.
            if (i != 0 && b[i - 1] == '-') {
                return k_filter_failsafe;
            }
            break;
        default:
            // Collects ASCII letters, digits and underscores in lower case, skipping what lies
            // between them. "-moz-binding" leaves "mozbinding", and "ex pression" leaves
            // "expression", so separators do not hide either word from the search below.
            if (static_cast<unsigned char>(c) < 0x80 && is_css_nmchar(static_cast<unsigned char>(c))) {
                id += ToLowerASCII(c);
            }
            break;
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        return k_filter_failsafe;
    }
    return b;
}

std::string html_name_filter(const std::vector<Value>& args) {
    std::string s = stringify(args);
    // An empty name would leave whatever the template writes next in the tag without its name.
    if (s.empty()) {
        return k_filter_failsafe;
    }
    // Lower case comes first because attr_type matches exactly against lower-case names, and the
    // loop below accepts just a to z.
    s = ToLowerASCII(s);
    // A name chosen at run time must not change how its value is read, since the value's escaper
    // does not depend on it. Names such as "onclick", "href" and "style" are therefore refused.
    if (attr_type(s) != ContentType::Plain) {
        return k_filter_failsafe;
    }
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = 0;
        i += DecodeRune(std::string_view(s).substr(i), r);
        // No punctuation is accepted, so "data-x" fails here although attr_type finds it plain.
        if (!((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z'))) {
            return k_filter_failsafe;
        }
    }
    return s;
}

}  // namespace

// The name for an escaper id. `func` must lie from EscFirst to EscFirst + 15, as the index is not
// checked, and the names must stay in the order of the ids.
const char* escaper_name(int func) {
    static constexpr const char* k_names[] = {
        "_html_template_attrescaper",    "_html_template_commentescaper", "_html_template_cssescaper",
        "_html_template_cssvaluefilter", "_html_template_htmlnamefilter", "_html_template_htmlescaper",
        "_html_template_jsregexpescaper", "_html_template_jsstrescaper",  "_html_template_jsvalescaper",
        "_html_template_nospaceescaper", "_html_template_rcdataescaper",  "_html_template_srcsetescaper",
        "_html_template_urlescaper",     "_html_template_urlfilter",      "_html_template_urlnormalizer",
        "_eval_args_"};
    return k_names[func - EscFirst];
}

// Runs the escaper `func` on the arguments and returns its text. An id without a case of its own
// gets the plain text of its arguments.
std::string call_escaper(int func, const std::vector<Value>& args) {
    switch (func) {
    case EscAttr:
    case EscHtml:
    case EscRcdata:
        return html_replacer(stringify(args), k_html_table, true);
    case EscNospace:
        return html_replacer(stringify(args), k_nospace_table, false);
    case EscComment:
        // A value inside a comment is dropped, so it cannot close the comment.
        return {};
    case EscCss:
        return css_escaper(args);
    case EscCssValue:
        return css_value_filter(args);
    case EscHtmlName:
        return html_name_filter(args);
    case EscJsRegexp: {
        std::string s = js_replace(stringify(args), true);
        // An empty pattern between two slashes would read as the start of a line comment. The
        // empty group matches the same empty text and keeps the literal intact.
        return s.empty() ? "(?:)" : s;
    }
    case EscJsStr:
        return js_replace(stringify(args), false);
    case EscJsVal:
        return js_val_escaper(args);
    case EscSrcset:
        return srcset_escaper(args);
    case EscUrl:
        return url_processor(false, args);
    case EscUrlNormalizer:
        return url_processor(true, args);
    case EscUrlFilter: {
        std::string s = stringify(args);
        // Checks the scheme and nothing more: an accepted URL is returned without encoding, so
        // escaping it for its surroundings is a separate step.
        return is_safe_url(s) ? s : std::string("#") + k_filter_failsafe;
    }
    default:  // EvalArgs
        return eval_args_text(args);
    }
}

// Tells what kind of content an attribute's value holds. Exact names come first, then guesses from
// the spelling; a name that fits neither counts as plain text. The comparison is case-sensitive,
// so callers pass lower-case names, as html_name_filter does.
ContentType attr_type(std::string_view name) {
    if (name.starts_with("data-")) {
        // Custom attributes are judged by the rest of their name: "data-href" is treated like
        // "href", and so as a URL.
        name.remove_prefix(5);
    } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        // Namespace declarations such as "xmlns:svg" hold a URL. For other prefixes the part after
        // the colon decides, so "svg:href" counts as "href".
        if (name.substr(0, colon) == "xmlns") {
            return ContentType::URL;
        }
        name.remove_prefix(colon + 1);
    }
    static const std::map<std::string_view, ContentType> k_types = {
        {"accept", ContentType::Plain},        {"accept-charset", ContentType::Unsafe}, {"action", ContentType::URL},
        {"alt", ContentType::Plain},           {"archive", ContentType::URL},           {"async", ContentType::Unsafe},
        {"autocomplete", ContentType::Plain},  {"autofocus", ContentType::Plain},       {"autoplay", ContentType::Plain},
        {"background", ContentType::URL},      {"border", ContentType::Plain},          {"checked", ContentType::Plain},
        {"cite", ContentType::URL},            {"challenge", ContentType::Unsafe},      {"charset", ContentType::Unsafe},
        {"class", ContentType::Plain},         {"classid", ContentType::URL},           {"codebase", ContentType::URL},
        {"cols", ContentType::Plain},          {"colspan", ContentType::Plain},         {"content", ContentType::Unsafe},
        {"contenteditable", ContentType::Plain}, {"contextmenu", ContentType::Plain},   {"controls", ContentType::Plain},
        {"coords", ContentType::Plain},        {"crossorigin", ContentType::Unsafe},    {"data", ContentType::URL},
        {"datetime", ContentType::Plain},      {"default", ContentType::Plain},         {"defer", ContentType::Unsafe},
        {"dir", ContentType::Plain},           {"dirname", ContentType::Plain},         {"disabled", ContentType::Plain},
        {"draggable", ContentType::Plain},     {"dropzone", ContentType::Plain},        {"enctype", ContentType::Unsafe},
        {"for", ContentType::Plain},           {"form", ContentType::Unsafe},           {"formaction", ContentType::URL},
        {"formenctype", ContentType::Unsafe},  {"formmethod", ContentType::Unsafe},     {"formnovalidate", ContentType::Unsafe},
        {"formtarget", ContentType::Plain},    {"headers", ContentType::Plain},         {"height", ContentType::Plain},
        {"hidden", ContentType::Plain},        {"high", ContentType::Plain},            {"href", ContentType::URL},
        {"hreflang", ContentType::Plain},      {"http-equiv", ContentType::Unsafe},     {"icon", ContentType::URL},
        {"id", ContentType::Plain},            {"ismap", ContentType::Plain},           {"keytype", ContentType::Unsafe},
        {"kind", ContentType::Plain},          {"label", ContentType::Plain},           {"lang", ContentType::Plain},
        {"language", ContentType::Unsafe},     {"list", ContentType::Plain},            {"longdesc", ContentType::URL},
        {"loop", ContentType::Plain},          {"low", ContentType::Plain},             {"manifest", ContentType::URL},
        {"max", ContentType::Plain},           {"maxlength", ContentType::Plain},       {"media", ContentType::Plain},
        {"mediagroup", ContentType::Plain},    {"method", ContentType::Unsafe},         {"min", ContentType::Plain},
        {"multiple", ContentType::Plain},      {"name", ContentType::Plain},            {"novalidate", ContentType::Unsafe},
        {"open", ContentType::Plain},          {"optimum", ContentType::Plain},         {"pattern", ContentType::Unsafe},
        {"placeholder", ContentType::Plain},   {"poster", ContentType::URL},            {"profile", ContentType::URL},
        {"preload", ContentType::Plain},       {"pubdate", ContentType::Plain},         {"radiogroup", ContentType::Plain},
        {"readonly", ContentType::Plain},      {"rel", ContentType::Unsafe},            {"required", ContentType::Plain},
        {"reversed", ContentType::Plain},      {"rows", ContentType::Plain},            {"rowspan", ContentType::Plain},
        {"sandbox", ContentType::Unsafe},      {"spellcheck", ContentType::Plain},      {"scope", ContentType::Plain},
        {"scoped", ContentType::Plain},        {"seamless", ContentType::Plain},        {"selected", ContentType::Plain},
        {"shape", ContentType::Plain},         {"size", ContentType::Plain},            {"sizes", ContentType::Plain},
        {"span", ContentType::Plain},          {"src", ContentType::URL},               {"srcdoc", ContentType::HTML},
        {"srclang", ContentType::Plain},       {"srcset", ContentType::Srcset},         {"start", ContentType::Plain},
        {"step", ContentType::Plain},          {"style", ContentType::CSS},             {"tabindex", ContentType::Plain},
        {"target", ContentType::Plain},        {"title", ContentType::Plain},           {"type", ContentType::Unsafe},
        {"usemap", ContentType::URL},          {"value", ContentType::Unsafe},          {"width", ContentType::Plain},
        {"wrap", ContentType::Plain},          {"xmlns", ContentType::URL},
    };
    if (auto it = k_types.find(name); it != k_types.end()) {
        return it->second;
    }
    // Event handlers such as "onclick" are recognised by their prefix, so new ones need no entry
    // in the table.
    if (name.starts_with("on")) {
        return ContentType::JS;
    }
    // A cautious guess for unlisted names: "data-img-src" is looked up as "img-src", is not in the
    // table, and is treated as a URL because it contains "src".
    if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
        name.find("url") != std::string_view::npos) {
        return ContentType::URL;
    }
    return ContentType::Plain;
}

// The ranges above ASCII leave out the surrogates, D800 to DFFF, as well as FFFE and FFFF.
bool is_css_nmchar(char32_t r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
           (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Undoes CSS escapes by consuming `s` from the front: each round copies the text up to the next
// backslash and then decodes one escape. "\65 x" gives "ex", because 65 is the code of e and the
// space belongs to the escape.
std::string decode_css(std::string_view s) {
    if (s.find('\\') == std::string_view::npos) {
        return std::string(s);
    }
    std::string b;
    while (!s.empty()) {
        std::size_t i = s.find('\\');
        if (i == std::string_view::npos) {
            i = s.size();
        }
        b.append(s.substr(0, i));
        s.remove_prefix(i);
        // Either the text is used up or a lone backslash remains at the end; such a backslash is
        // dropped.
        if (s.size() < 2) {
            break;
        }
        if (is_hex(s[1])) {
            std::size_t j = 2;
            // The digits start at index 1, so stopping at 7 allows at most six of them, the limit
            // for a CSS escape.
            while (j < s.size() && j < 7 && is_hex(s[j])) {
                ++j;
            }
            char32_t r = 0;
            for (std::size_t k = 1; k < j; ++k) {
                const char c = s[k];
                // Setting bit 0x20 turns an upper-case letter into lower case, so both F and f
                // give 15.
                r = (r << 4) | static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            // Six digits can exceed the last code point. The final digit is then given back as
            // ordinary text: 110000 is read as 11000 followed by a literal 0. One division is
            // enough, as six hex digits divided by 16 leave at most FFFFF.
            if (r > 0x10FFFF) {
                r /= 16;
                --j;
            }
            AppendUtf8(b, r);
            s.remove_prefix(j);
            // One white space after an escape belongs to it.
            if (!s.empty()) {
                // A carriage return with a line feed counts as one white space, so both are
                // removed together.
                if (s[0] == '\r' && s.size() >= 2 && s[1] == '\n') {
                    s.remove_prefix(2);
                } else if (std::string_view("\t\n\f\r ").find(s[0]) != std::string_view::npos) {
                    s.remove_prefix(1);
                }
            }
        } else {
            char32_t r = 0;
            // Decodes a whole character so that a multi-byte one is not split. An escaped
            // backslash is consumed here along with the one before it and cannot start another
            // escape.
            const std::size_t n = DecodeRune(s.substr(1), r);
            b.append(s.substr(1, n));
            s.remove_prefix(1 + n);
        }
    }
    return b;
}

// Decodes numeric references and the short list of names below in a single pass. The output is not
// read again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string html_unescape(std::string_view s) {
    if (s.find('&') == std::string_view::npos) {
        return std::string(s);
    }
    static const std::map<std::string_view, std::string_view> k_named = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"},
        {"AMP", "&"}, {"LT", "<"}, {"GT", ">"}, {"QUOT", "\""},
    };
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '#') {
            ++j;
            const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) {
                ++j;
            }
            const std::size_t start = j;
            char32_t r = 0;
            while (j < s.size() && (hex ? is_hex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
                const char c = s[j];
                const char32_t d = static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                // Once the value passes the last code point it stops growing, so a long run of
                // digits cannot overflow r, while the loop still consumes the digits. The range
                // check below then replaces the value.
                r = r > 0x10FFFF ? r : r * (hex ? 16 : 10) + d;
                ++j;
            }
            // No digits followed, as in "&#;": the ampersand is copied as text and scanning
            // resumes right after it.
            if (j == start) {
                out += s[i++];
                continue;
            }
            if (j < s.size() && s[j] == ';') {
                ++j;
            }
            // Zero, values past the last code point and surrogates do not stand for a usable
            // character, so they become U+FFFD.
            if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
                r = 0xFFFD;
            }
            AppendUtf8(out, r);
            i = j;
            continue;
        }
        // Takes the longest run of letters and digits as the name. "&lt=" is still decoded, as the
        // semicolon is optional, but "&ltx" looks up "ltx" and stays as it is.
        while (j < s.size() && is_alnum(static_cast<unsigned char>(s[j]))) {
            ++j;
        }
        auto it = k_named.find(s.substr(i + 1, j - i - 1));
        if (it == k_named.end()) {
            // Copies the ampersand alone; the characters of the unknown name follow as ordinary
            // text in the next rounds.
            out += s[i++];
            continue;
        }
        out += it->second;
        i = j < s.size() && s[j] == ';' ? j + 1 : j;
    }
    return out;
}

// Quotes at most `max_runes` characters of `s`; zero means no limit. Counting decoded characters
// instead of bytes keeps the cut from splitting a UTF-8 sequence, and a shorter text is quoted
// whole.
std::string quote_prefix(std::string_view s, std::size_t max_runes) {
    if (max_runes == 0) {
        return gofmt::Quote(s);
    }
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < max_runes; ++n) {
        char32_t r = 0;
        i += DecodeRune(s.substr(i), r);
    }
    return gofmt::Quote(s.substr(0, i));
}
}  // namespace cr::lib::tmpl::detail
