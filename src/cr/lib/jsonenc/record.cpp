/*
 * Holds the parts of JSON encoding and decoding that do not depend on a record's type. The append
 * functions add text to a caller's string and are called by the encode templates; append_any walks
 * a parsed tree and hands its texts and floats to the other two. When direct decoding gives up,
 * Unmarshal calls parse for a tree, and the decode templates then walk it, using type_error to
 * keep the first mismatch in the DecodeState. any_to_value turns such a tree into the value model
 * of templates.
 */
#include <cr/lib/jsonenc/record.hpp>

#include <cr/lib/jsonenc/depth.hpp>
#include <cr/lib/jsonenc/utf8.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/terminal_safe.hpp>

#include <charconv>
#include <cmath>

namespace cr::lib::json::detail {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

}  // namespace

// Works through the text one character at a time: ASCII is decided by its byte, anything longer is
// checked as UTF-8 first. Input that is not valid UTF-8 still gives a valid JSON string.
void append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
                out += static_cast<char>(c);
            } else if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += "\\u00";
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t n = utf8_length(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Line and paragraph separator have Unicode categories of their own, not Cf, so they are
        // tested by value.
        if (cp == 0x2028 || cp == 0x2029) {
            // ASCII was dealt with above, so the first test covers just U+0080 to U+009F.
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else if (cp <= 0x9F || IsFormatCharacter(cp)) {
            // C1 controls and invisible format characters: the same value,
            // but nothing a terminal acts on when the JSON is printed.
            const auto escape = [&out](std::uint32_t unit) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) {
                    out += k_hex[(unit >> shift) & 0xF];
                }
            };
            if (cp > 0xFFFF) {
                escape(0xD800 + ((cp - 0x10000) >> 10));
                escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                escape(cp);
            }
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void append_float(std::string& out, double f, bool is_float32) {
    if (std::isnan(f) || std::isinf(f)) {
        out += "null";  // not representable in JSON
        return;
    }
    double a = std::fabs(f);
    bool exp = false;
    // Zero is below 1e-6 too, but is kept in fixed form and written as 0.
    if (a != 0) {
        if (is_float32) {
            // Compared as float, because 1e-6f widened to double is slightly below 1e-6 and would
            // wrongly switch to exponent form.
            auto fa = static_cast<float>(a);
            exp = fa < 1e-6f || fa >= 1e21f;
        } else {
            exp = a < 1e-6 || a >= 1e21;
        }
    }
    // Large enough because fixed form is used only from 1e-6 up to below 1e21: at most 21 digits
    // before the point, or a few zeros and 17 digits after it.
    char buf[64];
    std::to_chars_result r;
    auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
    if (is_float32) {
        // Without a precision, to_chars gives the shortest text that reads back the same. The cast
        // makes that hold for float: 0.1f becomes 0.1, not 0.10000000149011612.
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, f, fmt);
    }
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string t(text);
    if (exp) {
        std::size_t n = t.size();
        // to_chars writes at least two exponent digits. Only e-07 to e-09 can have a leading zero
        // here, since positive exponents start at 21; e-10 is left alone.
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
            t.erase(n - 2, 1);  // e-07 -> e-7
        }
    }
    out += t;
}

// Recurses once per nesting level. `ind` is shared by the whole walk, so each depth++ needs its
// depth-- before returning.
void append_any(std::string& out, const nlohmann::json& j, Indent& ind) {
    switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        out += "null";
        return;
    case nlohmann::json::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        return;
    case nlohmann::json::value_t::number_integer:
        out += std::to_string(j.get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(j.get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_float:
        append_float(out, j.get<double>(), false);
        return;
    case nlohmann::json::value_t::string:
        append_string(out, j.get_ref<const std::string&>());
        return;
    case nlohmann::json::value_t::binary:
        out += "null";
        return;
    case nlohmann::json::value_t::array: {
        // Returning early keeps an empty list as [] in indented output too; the code below would
        // put a line break between the brackets.
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        ind.depth++;
        bool first = true;
        for (const auto& e : j) {
            if (!first) {
                out += ',';
            }
            first = false;
            ind.newline(out);
            append_any(out, e, ind);
        }
        // Lowered before the line break, so that the closing bracket lines up with the line that
        // opened the list.
        ind.depth--;
        ind.newline(out);
        out += ']';
        return;
    }
    case nlohmann::json::value_t::object: {
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        ind.depth++;
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {  // std::map order: sorted bytewise
            if (!first) {
                out += ',';
            }
            first = false;
            ind.newline(out);
            append_string(out, it.key());
            out += ind.pretty() ? ": " : ":";
            append_any(out, it.value(), ind);
        }
        ind.depth--;
        ind.newline(out);
        out += '}';
        return;
    }
    }
}

std::string json_kind(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::boolean:
        return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "number";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::object:
        return "object";
    // Null, and also binary and discarded values, which append_any writes as null as well.
    default:
        return "null";
    }
}

// Decoding goes on after a mismatch, so this may be called many times; only the first call leaves
// a message.
void DecodeState::type_error(const nlohmann::json& got, std::string_view go_type, bool numeric_target) {
    if (!first_error.empty()) {
        return;
    }
    std::string kind = json_kind(got);
    // The number itself is shown only for numeric targets: 1.5 for an integer gives "number 1.5",
    // but for a string field just "number".
    if (numeric_target && got.is_number()) {
        kind += ' ';
        kind += got.dump();
    }
    first_error = "json: cannot unmarshal " + kind;
    // struct_name is the innermost record while path starts at the top, so a text in Interval
    // inside Health reads "HealthConfig.Health.Interval". List positions are not in the path.
    // Outside a record both are empty and the shorter wording is used.
    if (!struct_name.empty() && !path.empty()) {
        first_error += " into Go struct field " + struct_name + ".";
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0) {
                first_error += '.';
            }
            first_error += path[i];
        }
        first_error += " of type ";
    } else {
        first_error += " into Go value of type ";
    }
    first_error += go_type;
}

// Used by direct_record and by decode_record; both must match names alike, or the result would
// depend on which of them read the text.
bool names_equal_fold(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

// Keeps what follows the last dot: "types.TokenDoc" gives "TokenDoc", and a name without a dot is
// returned whole.
std::string short_type_name(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// Reports bad text through the returned Expected. The order matters: blank text and depth are
// settled on the raw text, then bad bytes are replaced, and only then is the tree built.
Expected<nlohmann::json> parse(std::string_view text) {
    bool blank = true;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            blank = false;
            break;
        }
    }
    if (blank) {
        return Fail("unexpected end of JSON input");
    }
    // Tested before a tree exists, because decode, append_any and any_to_value all recurse over
    // its levels.
    if (NestsDeeperThan(text)) {
        return Fail("exceeded max depth");
    }
    // Invalid UTF-8 becomes U+FFFD, as the services' other clients read it.
    std::string repaired;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t n = utf8_length(text, i, cp);
        if (n == 0) {
            // `repaired` stays empty while the text is good, so valid input is not copied. The
            // first bad byte brings over everything before it; even at position 0 the replacement
            // added next makes it non-empty, and copying goes on from there.
            if (repaired.empty()) {
                repaired.assign(text.substr(0, i));
            }
            repaired += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (!repaired.empty()) {
            repaired.append(text.substr(i, n));
        }
        i += n;
    }
    if (!repaired.empty()) {
        // From here `text` is a view of `repaired`, which therefore has to live until the parse is
        // done.
        text = repaired;
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        auto close = what.find("] ");
        // Cuts the library's tag, such as "[json.exception.parse_error.101] ", including the
        // bracket and the blank after it.
        if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        // A text that stops early, such as {"a":, gets the same message as a blank one.
        if (what.find("unexpected end of input") != std::string::npos) {
            return Fail("unexpected end of JSON input");
        }
        return Fail("invalid JSON: " + what);
    }
}

}  // namespace cr::lib::json::detail

namespace cr::lib::json {

gofmt::Value any_to_value(const nlohmann::json& j) {
    using gofmt::Value;
    switch (j.type()) {
    case nlohmann::json::value_t::boolean:
        return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        // Integers become double as well, so those beyond 2^53 may be rounded: 9007199254740993
        // turns into 9007199254740992.
        return Value::Float(j.get<double>());
    case nlohmann::json::value_t::string:
        return Value::String(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        std::vector<Value> elems;
        for (const auto& e : j) {
            elems.push_back(any_to_value(e));
        }
        // A null element type stands for interface {}, so one list can mix texts, numbers and
        // nested values.
        return Value::Slice(gofmt::slice_of(nullptr), std::move(elems));
    }
    case nlohmann::json::value_t::object: {
        std::vector<std::pair<Value, Value>> entries;
        for (auto it = j.begin(); it != j.end(); ++it) {
            entries.emplace_back(Value::String(it.key()), any_to_value(it.value()));
        }
        return Value::Map(gofmt::map_of(gofmt::string_type(), nullptr), std::move(entries));
    }
    default:
        return Value();
    }
}

}  // namespace cr::lib::json
