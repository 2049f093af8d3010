/*
 * Appends the text of one value under one verb to buf. print_arg settles what does not depend on
 * the kind, such as absent values and %T, and hands the rest to print_value, which switches on the
 * kind and calls itself for the elements of containers. The leaf methods build their text first
 * and leave the width to pad. They all read the same flags in f, so a method that changes a flag
 * for a nested call puts it back afterwards; otherwise the next element or verb would be formatted
 * differently.
 */
#include <cr/lib/gofmt/printer.hpp>

#include <cr/lib/gofmt/detail.hpp>
#include <cr/lib/gofmt/gofmt.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace cr::lib::gofmt::detail {

// Checks only and allocates nothing. The subtraction avoids a sum that could wrap, and the first
// test keeps the subtraction itself from wrapping. With a limit of 10 and 8 bytes written, 2 more
// pass and 3 throw.
void Printer::reserve_room(std::size_t more) const {
    if (more > limit || buf.size() > limit - more) {
        throw LimitReached{};
    }
}

// The fill follows the zero flag, so callers that need spaces have to clear f.zero first.
void Printer::write_padding(std::size_t n) {
    reserve_room(n);
    buf.append(n, f.zero ? '0' : ' ');
}

// Width counts code points while the limit counts bytes: "héllo" is 6 bytes but 5 wide, so a width
// of 10 adds 5 fill characters.
void Printer::pad(std::string_view s) {
    reserve_room(s.size());
    if (!f.wid_present || f.wid == 0) {
        buf += s;
        return;
    }
    std::size_t width = rune_count(s);
    std::size_t w = static_cast<std::size_t>(f.wid);
    // A width is a minimum; longer text is never cut here.
    if (width >= w) {
        buf += s;
        return;
    }
    // Text and fill are checked as one sum. The check at the top covers the text alone and the one
    // in write_padding the fill alone.
    reserve_room(s.size() + (w - width));
    if (!f.minus) {
        write_padding(w - width);
        buf += s;
    } else {
        buf += s;
        // Fill on the right is spaces even under the zero flag, as zeros after a number would
        // change its value.
        buf.append(w - width, ' ');
    }
}

// Cuts to the precision, counted in characters, without splitting one: "héllo" at precision 2
// keeps the 3 bytes of "hé". Precision 0 gives an empty text.
std::string Printer::truncate(std::string_view s) const {
    if (!f.prec_present) {
        return std::string(s);
    }
    std::size_t i = 0;
    int n = 0;
    // The valid flag is not consulted, so a malformed sequence uses up one character of the
    // precision and its bytes are copied as they are.
    while (i < s.size() && n < f.prec) {
        char32_t cp;
        bool valid;
        i += decode_rune(s, i, cp, valid);
        ++n;
    }
    return std::string(s.substr(0, i));
}

// The precision cuts first, then the width pads what is left.
void Printer::fmt_string(std::string_view s) { pad(truncate(s)); }

void Printer::fmt_bool(bool b) { pad(b ? "true" : "false"); }

// Collects the digits lowest first, then prefix and sign, and reverses the whole. For -42 under
// %05d the minimum is 4 digits, d becomes "2400-" and the result is -0042. A signed value arrives
// as its two's complement bits.
void Printer::fmt_integer(std::uint64_t u, int base, bool is_signed, char verb) {
    bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
    if (negative) {
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude has no signed form.
        u = static_cast<std::uint64_t>(0) - u;
    }
    int prec = 0;
    if (f.prec_present) {
        prec = f.prec;
        // Zero at precision 0 has no digits, so only the width is written, in spaces and without
        // sign or prefix.
        if (prec == 0 && u == 0) {
            bool old = f.zero;
            f.zero = false;
            if (f.wid_present && f.wid > 0) {
                write_padding(static_cast<std::size_t>(f.wid));
            }
            f.zero = old;
            return;
        }
    } else if (f.zero && f.wid_present) {
        // Zero padding becomes a minimum digit count, which puts the zeros after the sign; the
        // sign takes one place of the width. A prefix is not counted: %#06x of 255 gives 0x0000ff.
        prec = f.wid;
        if (negative || f.plus || f.space) {
            --prec;
        }
    }
    const char* digits = verb == 'X' ? k_upper_hex : k_lower_hex;
    std::string d;
    // Runs at least once, so that zero yields the digit 0.
    do {
        d += digits[u % static_cast<unsigned>(base)];
        u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(d.size()) < prec) {
        d += '0';
    }
    if (f.sharp) {
        // The last collected digit is the leading one. If it is already 0, through padding or
        // because the value is zero, no further octal prefix is added.
        if (base == 8 && d.back() != '0') {
            d += '0';
        } else if (base == 16) {
            d += verb == 'X' ? "X0" : "x0";
        } else if (base == 2) {
            d += "b0";
        }
    }
    // This prefix belongs to the verb and does not depend on the # flag.
    if (verb == 'O') {
        d += "o0";
    }
    if (negative) {
        d += '-';
    } else if (f.plus) {
        d += '+';
    } else if (f.space) {
        d += ' ';
    }
    std::string s(d.rbegin(), d.rend());
    bool old = f.zero;
    // Any zeros are in place by now; pad would put more in front of the sign. With an explicit
    // precision the width is therefore filled with spaces: %06.3d of -7 gives "  -007".
    f.zero = false;
    pad(s);
    f.zero = old;
}

// Serves the # flag: guarantees a decimal point and restores trailing zeros. digits counts the
// significant digits still owed. For %#g of 1.0 it starts at 6, the 1 leaves 5, and the result is
// 1.00000. num has to come without its sign.
void Printer::add_decimal_point(std::string& num, char verb, int prec) {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        // -1 means no precision was given. Verbs outside this list owe no digits and gain only the
        // point.
        digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 0; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
            has_point = true;
            continue;
        }
        // The exponent is set aside so that zeros land before it. In hexadecimal form e is a digit
        // and only p starts the exponent, as in 0x1.fep+07.
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
            tail = num.substr(i);
            num.resize(i);
            break;
        }
        // Leading zeros are not significant, so for 0.1 only the 1 counts.
        if (c != '0') {
            saw_nonzero = true;
        }
        if (saw_nonzero) {
            --digits;
        }
    }
    if (!has_point) {
        // A lone zero does count as a digit: %#.3g of 0 gives 0.00, not 0.000.
        if (num == "0") {
            --digits;
        }
        num += '.';
    }
    if (digits > 0) {
        num.append(static_cast<std::size_t>(digits), '0');
    }
    num += tail;
}

// Keeps a sign in num[0] throughout and decides at the end whether to show it. prec is the default
// of the verb; a precision in the format replaces it.
void Printer::fmt_float(double v, bool is32, char verb, int prec) {
    if (f.prec_present) {
        prec = f.prec;
    }
    // num[0] is the sign: '+' unless the value is negative
    std::string num(1, std::signbit(v) && !std::isnan(v) ? '-' : '+');
    bool special = std::isnan(v) || std::isinf(v);
    if (std::isnan(v)) {
        num += "NaN";
    } else if (std::isinf(v)) {
        num += "Inf";
    } else {
        // The digits come from the absolute value. The sign was read from the sign bit, so
        // negative zero keeps its minus.
        num += format_float_abs(std::fabs(v), verb, prec, is32);
    }
    // The plus flag wins over the space flag.
    if (f.space && num[0] == '+' && !f.plus) {
        num[0] = ' ';
    }
    if (special) {
        // not a number to pad with zeros; NaN shows a sign only when asked
        if (std::isnan(v) && !f.space && !f.plus) {
            num.erase(0, 1);
        }
        bool old = f.zero;
        f.zero = false;
        pad(num);
        f.zero = old;
        return;
    }
    if (f.sharp && verb != 'b') {
        // The sign comes off because add_decimal_point compares the whole text with "0", which
        // "+0" would not match.
        std::string digits = num.substr(1);
        add_decimal_point(digits, verb, prec);
        num.resize(1);
        num += digits;
    }
    if (f.plus || num[0] != '+') {
        // zero padding goes between the sign and the digits
        if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
            // %06.2f of -1.5 has the 5 bytes -1.50, so this writes the minus, one zero and 1.50,
            // giving -01.50.
            buf += num[0];
            write_padding(static_cast<std::size_t>(f.wid) - num.size());
            buf.append(num, 1);
            return;
        }
        pad(num);
        return;
    }
    // The implied plus is dropped; with no sign in the way, pad can put zeros directly in front.
    pad(std::string_view(num).substr(1));
}

// The precision limits the content before quoting, so quotes and escapes do not count towards it,
// while the width covers the finished text.
void Printer::fmt_q(std::string_view s) {
    std::string t = truncate(s);
    if (f.sharp && can_backquote(t)) {
        pad("`" + t + "`");
        return;
    }
    pad(Quote(t, f.plus));
}

void Printer::fmt_qc(std::uint64_t c) {
    // Past the last code point and the surrogate halves are no characters.
    char32_t r = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(c);
    std::string s = "'";
    append_escaped_rune(s, r, '\'', f.plus);
    s += '\'';
    pad(s);
}

void Printer::fmt_sx(std::string_view s, char verb) {
    const char* digits = verb == 'X' ? k_upper_hex : k_lower_hex;
    std::size_t length = s.size();
    // Here the precision counts input bytes, not characters or hex digits: %.1x of "hi" gives 68.
    if (f.prec_present && static_cast<std::size_t>(f.prec) < length) {
        length = static_cast<std::size_t>(f.prec);
    }
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (f.space && i > 0) {
            out += ' ';
        }
        // The prefix appears once, or before every byte when they are spaced: 0x68 0x69.
        if (f.sharp && (f.space || i == 0)) {
            out += '0';
            out += verb;
        }
        // Without the cast a negative char would index before the start of the digit table.
        auto c = static_cast<unsigned char>(s[i]);
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    pad(out);
}

void Printer::bad_verb(char32_t verb, const Value& v) {
    buf += "%!";
    append_rune(buf, verb);
    buf += '(';
    if (v.valid()) {
        buf += v.type()->name;
        buf += '=';
        // The flags still apply, so a width pads the value inside the parentheses. Every kind
        // accepts v, so this call cannot lead back here.
        print_value(v, 'v', 0);
    } else {
        buf += "<nil>";
    }
    buf += ')';
}

void Printer::print_arg(const Value& v, char32_t verb) {
    // Has to come first, because the branches below read the type of the value.
    if (!v.valid()) {
        if (verb == 'T' || verb == 'v') {
            pad("<nil>");
        } else {
            bad_verb(verb, v);
        }
        return;
    }
    if (verb == 'T') {
        fmt_string(v.type()->name);
        return;
    }
    if (verb == 'p') {
        fmt_pointer(v, verb);
        return;
    }
    if (verb == 'w') {
        // Wraps an error only where errors are made; here no value fits it.
        bad_verb(verb, v);
        return;
    }
    print_value(v, verb, 0);
}

// Takes pointers, maps and lists. Flags other than # act as they do on integers, since fmt_integer
// writes the number.
void Printer::fmt_pointer(const Value& v, char32_t verb) {
    if (v.kind() != Kind::Pointer && v.kind() != Kind::Map && v.kind() != Kind::Slice) {
        bad_verb(verb, v);
        return;
    }
    // Addresses have no meaning here; a fixed stand-in keeps output stable.
    std::uint64_t addr = v.is_nil() ? 0 : 0xc000010000ull;
    if (verb == 'v') {
        if (addr == 0) {
            pad("<nil>");
        } else {
            bool old_sharp = f.sharp;
            // Flipped because fmt_integer writes 0x only under the # flag: an address has the
            // prefix by default and loses it with #.
            f.sharp = !f.sharp;
            fmt_integer(addr, 16, false, 'x');
            f.sharp = old_sharp;
        }
        return;
    }
    if (verb == 'p') {
        bool old_sharp = f.sharp;
        f.sharp = !f.sharp;
        fmt_integer(addr, 16, false, 'x');
        f.sharp = old_sharp;
        return;
    }
    if (verb == 'x' || verb == 'X' || verb == 'd' || verb == 'o' || verb == 'b') {
        bool old_sharp = f.sharp;
        // Every base except decimal shows its prefix here, whether or not # was given.
        if (verb != 'd') {
            f.sharp = true;
        }
        fmt_integer(addr, verb == 'd' ? 10 : (verb == 'o' ? 8 : (verb == 'b' ? 2 : 16)), false,
                    static_cast<char>(verb));
        f.sharp = old_sharp;
        return;
    }
    bad_verb(verb, v);
}

// Returns false when the text is already complete, as in []string(nil); the caller must then add
// neither elements nor a closing bracket.
bool Printer::open_collection(const Value& v, const char* plain_open) {
    if (!f.sharp_v) {
        buf += plain_open;
        return true;
    }
    buf += v.type()->name;
    if (v.is_nil()) {
        buf += "(nil)";
        return false;
    }
    buf += '{';
    return true;
}

// depth is 0 for the argument itself and grows inside containers. Elements get the same verb and
// flags, so %d of a list 1, 2 gives [1 2] and a width applies to each element.
void Printer::print_value(const Value& v, char32_t verb, int depth) {
    switch (v.kind()) {
    case Kind::Invalid:
        // inside a container this is a nil dynamic value
        buf += depth == 0 ? "<invalid reflect.Value>" : "<nil>";
        return;
    case Kind::Bool:
        if (verb == 't' || verb == 'v') {
            fmt_bool(v.as_bool());
        } else {
            bad_verb(verb, v);
        }
        return;
    case Kind::Int:
    case Kind::Uint: {
        bool is_signed = v.kind() == Kind::Int;
        std::uint64_t u = is_signed ? static_cast<std::uint64_t>(v.as_int()) : v.as_uint();
        switch (verb) {
        case 'v':
            // Under %#v unsigned values are written in hexadecimal, signed ones in decimal.
            if (f.sharp_v && !is_signed) {
                bool old = f.sharp;
                f.sharp = true;
                fmt_integer(u, 16, false, 'x');
                f.sharp = old;
            } else {
                fmt_integer(u, 10, is_signed, 'd');
            }
            return;
        case 'd':
            fmt_integer(u, 10, is_signed, 'd');
            return;
        case 'b':
            fmt_integer(u, 2, is_signed, 'b');
            return;
        case 'o':
        case 'O':
            fmt_integer(u, 8, is_signed, static_cast<char>(verb));
            return;
        case 'x':
        case 'X':
            fmt_integer(u, 16, is_signed, static_cast<char>(verb));
            return;
        case 'c': {
            std::string s;
            // A negative integer is a huge number in u, so it becomes U+FFFD too.
            append_rune(s, u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u));
            pad(s);
            return;
        }
        case 'q':
            fmt_qc(u);
            return;
        case 'U': {
            std::string s = "U+";
            std::string h;
            std::uint64_t x = u;
            do {
                h.insert(h.begin(), k_upper_hex[x & 0xF]);
                x >>= 4;
            } while (x != 0);
            // At least four digits: 0xE9 is written U+00E9. A precision raises the minimum but
            // cannot lower it.
            int min = f.prec_present && f.prec > 4 ? f.prec : 4;
            if (static_cast<int>(h.size()) < min) {
                s.append(static_cast<std::size_t>(min) - h.size(), '0');
            }
            s += h;
            if (f.sharp && u <= 0x10FFFF && is_print(static_cast<char32_t>(u))) {
                s += " '";
                append_rune(s, static_cast<char32_t>(u));
                s += '\'';
            }
            bool old = f.zero;
            // Zeros from pad would land in front of the U.
            f.zero = false;
            pad(s);
            f.zero = old;
            return;
        }
        default:
            bad_verb(verb, v);
            return;
        }
    }
    case Kind::Float: {
        // Decided by the exact type name. The value travels as a double, so the digit routine has
        // to be told the narrower precision.
        bool is32 = v.type()->name == "float32";
        switch (verb) {
        case 'v':
            // -1 leaves the number of digits open, whereas the e and f verbs below default to 6.
            fmt_float(v.as_float(), is32, 'g', -1);
            return;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
            fmt_float(v.as_float(), is32, static_cast<char>(verb), -1);
            return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
            fmt_float(v.as_float(), is32, static_cast<char>(verb), 6);
            return;
        default:
            bad_verb(verb, v);
            return;
        }
    }
    case Kind::Complex:
        switch (verb) {
        case 'v':
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
        case 'f':
        case 'F':
        case 'e':
        case 'E': {
            // (re+imi), the format applying to each part; the imaginary part always signed.
            const char c = verb == 'v' ? 'g' : static_cast<char>(verb);
            const int prec = verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' ? 6 : -1;
            const bool old_plus = f.plus;
            reserve_room(1);
            buf += '(';
            fmt_float(v.as_float(), false, c, prec);
            // Makes 1 and 2 read (1+2i). It is restored below so that the next element does not
            // gain a sign. A width applies to each part, inside the parentheses.
            f.plus = true;
            fmt_float(v.imag(), false, c, prec);
            reserve_room(2);
            buf += "i)";
            f.plus = old_plus;
            return;
        }
        default:
            bad_verb(verb, v);
            return;
        }
    case Kind::String:
        switch (verb) {
        case 'v':
            if (f.sharp_v) {
                fmt_q(v.as_string());
            } else {
                fmt_string(v.as_string());
            }
            return;
        case 's':
            fmt_string(v.as_string());
            return;
        case 'x':
        case 'X':
            fmt_sx(v.as_string(), static_cast<char>(verb));
            return;
        case 'q':
            fmt_q(v.as_string());
            return;
        default:
            bad_verb(verb, v);
            return;
        }
    case Kind::Map:
        if (!open_collection(v, "map[")) {
            return;
        }
        // Entries follow the index order of the value; no sorting happens here.
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                buf += f.sharp_v ? ", " : " ";
            }
            print_value(v.map_key(i), verb, depth + 1);
            buf += ':';
            print_value(v.map_value(i), verb, depth + 1);
        }
        buf += f.sharp_v ? '}' : ']';
        return;
    case Kind::Struct: {
        if (f.sharp_v) {
            buf += v.type()->name;
        }
        buf += '{';
        const auto& names = v.type()->fields;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                buf += f.sharp_v ? ", " : " ";
            }
            // The bounds check lets a value with more fields than names print the rest unnamed.
            if ((f.plus_v || f.sharp_v) && i < names.size()) {
                buf += names[i];
                buf += ':';
            }
            print_value(v.at(i), verb, depth + 1);
        }
        buf += '}';
        return;
    }
    case Kind::Slice:
        if (!open_collection(v, "[")) {
            return;
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                buf += f.sharp_v ? ", " : " ";
            }
            print_value(v.at(i), verb, depth + 1);
        }
        buf += f.sharp_v ? '}' : ']';
        return;
    case Kind::Pointer:
        // Only the outermost pointer is followed, and only to a record, list or map. Deeper ones
        // print as addresses, so records that point at each other cannot recurse without end.
        if (depth == 0 && !v.is_nil()) {
            Kind k = v.elem().kind();
            if (k == Kind::Struct || k == Kind::Slice || k == Kind::Map) {
                buf += '&';
                print_value(v.elem(), verb, depth + 1);
                return;
            }
        }
        fmt_pointer(v, verb);
        return;
    }
}

}  // namespace cr::lib::gofmt::detail
