#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace cr::lib::gofmt {

namespace {

constexpr char k_lower_hex[] = "0123456789abcdef";
constexpr char k_upper_hex[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at `s[i]`; returns its length (1 for an invalid byte, `cp` = U+FFFD).
std::size_t decode_rune(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
    auto b0 = static_cast<unsigned char>(s[i]);
    valid = true;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        c = b0 & 0x07;
        min = 0x10000;
    }
    if (n == 0 || i + n > s.size()) {
        valid = false;
        cp = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            valid = false;
            cp = 0xFFFD;
            return 1;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        valid = false;
        cp = 0xFFFD;
        return 1;
    }
    cp = c;
    return n;
}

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

bool is_print(char32_t r) {
    if (r < 0x80) {
        return r >= 0x20 && r < 0x7F;
    }
    if (r < 0xA0 || r == 0xAD) {
        return false;
    }
    if (r == 0x2028 || r == 0x2029 || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) ||
        (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
        r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return true;
}

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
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

// Decimal digits of |f| and the position of the decimal point (value = 0.d1d2... * 10^dp).
struct Digits {
    std::string d;  // no leading zeros, trailing zeros trimmed; empty for zero
    int dp = 0;
};

// A double has at most 767 significant decimal digits and at most 1074 digits
// after the decimal point. Every digit past these is zero, so the converter is
// asked for at most this many and the rest is padding: the rounding is the same.
constexpr int k_max_significant = 800;
constexpr int k_max_fraction = 1100;
constexpr std::size_t k_max_integer_digits = 330;  // 1.8e308 has 309

// Runs a std::to_chars conversion into a buffer of `size` bytes, sized by the
// caller for the request; returns exactly the characters written.
template <class Convert>
std::string convert(std::size_t size, Convert&& conv) {
    std::string buf(size, '\0');
    std::to_chars_result r = conv(buf.data(), buf.data() + buf.size());
    if (r.ec != std::errc()) {
        throw std::logic_error("float conversion exceeded its buffer");
    }
    buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
    return buf;
}

// Reads "d.ddde±x" as written by std::to_chars.
Digits parse_scientific(std::string_view s) {
    Digits out;
    std::size_t e = s.find('e');
    for (char c : s.substr(0, e)) {
        if (c != '.') {
            out.d += c;
        }
    }
    while (!out.d.empty() && out.d.back() == '0') {
        out.d.pop_back();
    }
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') {
        exp.remove_prefix(1);
    }
    int x = 0;
    std::from_chars(exp.data(), exp.data() + exp.size(), x);
    out.dp = x + 1;
    return out;
}

// `sig` significant digits, correctly rounded (-1: the shortest that reads back
// the same, as a float32 when `is32`).
Digits float_digits(double a, int sig, bool is32) {
    if (a == 0) {
        return {};
    }
    if (sig < 0) {
        return parse_scientific(convert(64, [&](char* first, char* last) {
            return is32 ? std::to_chars(first, last, static_cast<float>(a), std::chars_format::scientific)
                        : std::to_chars(first, last, a, std::chars_format::scientific);
        }));
    }
    int p = std::min(std::max(sig, 1), k_max_significant) - 1;
    return parse_scientific(convert(static_cast<std::size_t>(p) + 32, [&](char* first, char* last) {
        return std::to_chars(first, last, a, std::chars_format::scientific, p);
    }));
}

// An exponent after its letter: a sign and at least two digits.
void append_exponent(std::string& s, int exp) {
    s += exp < 0 ? '-' : '+';
    if (exp < 0) {
        exp = -exp;
    }
    if (exp < 10) {
        s += '0';
    }
    s += std::to_string(exp);
}

// d.ddd (prec digits after the point) followed by e±dd.
std::string format_e(const Digits& dg, int prec, char e) {
    std::string s;
    s.reserve(static_cast<std::size_t>(prec) + 8);
    s += dg.d.empty() ? '0' : dg.d[0];
    if (prec > 0) {
        s += '.';
        std::size_t want = static_cast<std::size_t>(prec);
        std::size_t have = dg.d.size() > 1 ? std::min(dg.d.size() - 1, want) : 0;
        s.append(dg.d, 1, have);
        s.append(want - have, '0');
    }
    s += e;
    append_exponent(s, dg.d.empty() ? 0 : dg.dp - 1);
    return s;
}

// ddd.ddd with prec digits after the point, from digits already rounded.
std::string format_f(const Digits& dg, int prec) {
    std::string s;
    if (dg.dp > 0) {
        auto n = static_cast<std::size_t>(dg.dp);
        std::size_t have = std::min(n, dg.d.size());
        s.append(dg.d, 0, have);
        s.append(n - have, '0');
    } else {
        s += '0';
    }
    if (prec > 0) {
        s += '.';
        int lead = std::min(prec, std::max(0, -dg.dp));
        s.append(static_cast<std::size_t>(lead), '0');
        int start = std::max(dg.dp, 0);
        int avail = std::max(0, static_cast<int>(dg.d.size()) - start);
        int take = std::min(prec - lead, avail);
        s.append(dg.d, static_cast<std::size_t>(start), static_cast<std::size_t>(take));
        s.append(static_cast<std::size_t>(prec - lead - take), '0');
    }
    return s;
}

// The binary form of a float: value = mant * 2^(exp - mant_bits).
struct Binary {
    std::uint64_t mant = 0;
    int exp = 0;
    int mant_bits = 0;
};

Binary float_binary(double a, bool is32) {
    std::uint64_t bits = 0;
    int exp_bits = 0;
    int bias = 0;
    Binary b;
    if (is32) {
        auto f = static_cast<float>(a);
        std::uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        bits = u;
        b.mant_bits = 23;
        exp_bits = 8;
        bias = -127;
    } else {
        std::memcpy(&bits, &a, sizeof bits);
        b.mant_bits = 52;
        exp_bits = 11;
        bias = -1023;
    }
    b.exp = static_cast<int>((bits >> b.mant_bits) & ((std::uint64_t{1} << exp_bits) - 1));
    b.mant = bits & ((std::uint64_t{1} << b.mant_bits) - 1);
    if (b.exp == 0) {
        ++b.exp;  // subnormal
    } else {
        b.mant |= std::uint64_t{1} << b.mant_bits;
    }
    b.exp += bias;
    return b;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
std::string format_b(double a, bool is32) {
    Binary b = float_binary(a, is32);
    int exp = b.exp - b.mant_bits;
    return std::to_string(b.mant) + 'p' + (exp >= 0 ? "+" : "") + std::to_string(exp);
}

// %x / %X: "0x1.8p+01"; a precision below 15 rounds the hexadecimal fraction
// (ties to even), a larger one pads it with zeros.
std::string format_x(double a, bool is32, int prec, char verb) {
    Binary b = float_binary(a, is32);
    std::uint64_t mant = b.mant;
    int exp = mant == 0 ? 0 : b.exp;
    constexpr std::uint64_t one = std::uint64_t{1} << 60;
    mant <<= 60 - b.mant_bits;
    while (mant != 0 && (mant & one) == 0) {
        mant <<= 1;
        --exp;
    }
    if (prec >= 0 && prec < 15) {
        auto shift = static_cast<unsigned>(prec * 4);
        std::uint64_t extra = (mant << shift) & (one - 1);
        mant >>= 60 - shift;
        if ((extra | (mant & 1)) > (one >> 1)) {
            ++mant;
        }
        mant <<= 60 - shift;
        if ((mant & (one << 1)) != 0) {
            mant >>= 1;
            ++exp;
        }
    }
    const char* hex = verb == 'X' ? k_upper_hex : k_lower_hex;
    std::string s = "0";
    s += verb;
    s += static_cast<char>('0' + ((mant >> 60) & 1));
    mant <<= 4;
    if (prec < 0 && mant != 0) {
        s += '.';
        while (mant != 0) {
            s += hex[(mant >> 60) & 15];
            mant <<= 4;
        }
    } else if (prec > 0) {
        s += '.';
        for (int i = 0; i < prec && mant != 0; ++i) {
            s += hex[(mant >> 60) & 15];
            mant <<= 4;
        }
        s.resize(3 + 1 + static_cast<std::size_t>(prec), '0');
    }
    s += verb == 'X' ? 'P' : 'p';
    append_exponent(s, exp);
    return s;
}

// The magnitude of `a` (>= 0, finite) formatted like the reference library.
std::string format_float_abs(double a, char verb, int prec, bool is32) {
    switch (verb) {
    case 'b':
        return format_b(a, is32);
    case 'x':
    case 'X':
        return format_x(a, is32, prec, verb);
    case 'e':
    case 'E': {
        Digits d = float_digits(a, prec < 0 ? -1 : prec + 1, is32);
        if (prec < 0) {
            prec = d.d.empty() ? 0 : static_cast<int>(d.d.size()) - 1;
        }
        return format_e(d, prec, verb);
    }
    case 'f':
    case 'F': {
        if (prec < 0) {
            Digits d = float_digits(a, -1, is32);
            return format_f(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        }
        int p = std::min(prec, k_max_fraction);
        std::string s = convert(k_max_integer_digits + static_cast<std::size_t>(p), [&](char* first, char* last) {
            return std::to_chars(first, last, a, std::chars_format::fixed, p);
        });
        s.append(static_cast<std::size_t>(prec - p), '0');
        return s;
    }
    default: {  // g, G
        bool is_shortest = prec < 0;
        if (prec == 0) {
            prec = 1;
        }
        Digits d = float_digits(a, prec, is32);
        if (d.d.empty()) {
            return "0";
        }
        int nd = static_cast<int>(d.d.size());
        if (is_shortest) {
            prec = nd;
        }
        int eprec = prec;
        if (eprec > nd && nd >= d.dp) {
            eprec = nd;
        }
        if (is_shortest) {
            eprec = 6;
        }
        int exp = d.dp - 1;
        if (exp < -4 || exp >= eprec) {
            if (prec > nd) {
                prec = nd;
            }
            return format_e(d, prec - 1, verb == 'G' ? 'E' : 'e');
        }
        if (prec > d.dp) {
            prec = nd;
        }
        return format_f(d, std::max(prec - d.dp, 0));
    }
    }
}

struct Flags {
    bool minus = false;
    bool plus = false;
    bool sharp = false;
    bool space = false;
    bool zero = false;
    bool plus_v = false;
    bool sharp_v = false;
    bool wid_present = false;
    bool prec_present = false;
    int wid = 0;
    int prec = 0;
};

// Thrown inside the formatter when the text would grow past its limit.
struct LimitReached {};

class Printer {
public:
    std::string buf;
    Flags f;
    std::size_t limit = std::numeric_limits<std::size_t>::max();

    // Stops the formatting when `more` bytes would take the text past the limit.
    void reserve_room(std::size_t more) const {
        if (more > limit || buf.size() > limit - more) {
            throw LimitReached{};
        }
    }

    void write_padding(std::size_t n) {
        reserve_room(n);
        buf.append(n, f.zero ? '0' : ' ');
    }

    void pad(std::string_view s) {
        reserve_room(s.size());
        if (!f.wid_present || f.wid == 0) {
            buf += s;
            return;
        }
        std::size_t width = rune_count(s);
        std::size_t w = static_cast<std::size_t>(f.wid);
        if (width >= w) {
            buf += s;
            return;
        }
        reserve_room(s.size() + (w - width));
        if (!f.minus) {
            write_padding(w - width);
            buf += s;
        } else {
            buf += s;
            buf.append(w - width, ' ');
        }
    }

    std::string truncate(std::string_view s) const {
        if (!f.prec_present) {
            return std::string(s);
        }
        std::size_t i = 0;
        int n = 0;
        while (i < s.size() && n < f.prec) {
            char32_t cp;
            bool valid;
            i += decode_rune(s, i, cp, valid);
            ++n;
        }
        return std::string(s.substr(0, i));
    }

    void fmt_string(std::string_view s) { pad(truncate(s)); }

    void fmt_bool(bool b) { pad(b ? "true" : "false"); }

    void fmt_integer(std::uint64_t u, int base, bool is_signed, char verb) {
        bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
        if (negative) {
            u = static_cast<std::uint64_t>(0) - u;
        }
        int prec = 0;
        if (f.prec_present) {
            prec = f.prec;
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
            prec = f.wid;
            if (negative || f.plus || f.space) {
                --prec;
            }
        }
        const char* digits = verb == 'X' ? k_upper_hex : k_lower_hex;
        std::string d;
        do {
            d += digits[u % static_cast<unsigned>(base)];
            u /= static_cast<unsigned>(base);
        } while (u != 0);
        while (static_cast<int>(d.size()) < prec) {
            d += '0';
        }
        if (f.sharp) {
            if (base == 8 && d.back() != '0') {
                d += '0';
            } else if (base == 16) {
                d += verb == 'X' ? "X0" : "x0";
            } else if (base == 2) {
                d += "b0";
            }
        }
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
        f.zero = false;
        pad(s);
        f.zero = old;
    }

    // The # flag: a decimal point always; %g, %x and %v keep their trailing
    // zeros up to the precision (6 when none is given).
    static void add_decimal_point(std::string& num, char verb, int prec) {
        int digits = 0;
        if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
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
            if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
                tail = num.substr(i);
                num.resize(i);
                break;
            }
            if (c != '0') {
                saw_nonzero = true;
            }
            if (saw_nonzero) {
                --digits;
            }
        }
        if (!has_point) {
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

    void fmt_float(double v, bool is32, char verb, int prec) {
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
            num += format_float_abs(std::fabs(v), verb, prec, is32);
        }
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
            std::string digits = num.substr(1);
            add_decimal_point(digits, verb, prec);
            num.resize(1);
            num += digits;
        }
        if (f.plus || num[0] != '+') {
            // zero padding goes between the sign and the digits
            if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
                buf += num[0];
                write_padding(static_cast<std::size_t>(f.wid) - num.size());
                buf.append(num, 1);
                return;
            }
            pad(num);
            return;
        }
        pad(std::string_view(num).substr(1));
    }

    void fmt_q(std::string_view s) {
        std::string t = truncate(s);
        if (f.sharp && can_backquote(t)) {
            pad("`" + t + "`");
            return;
        }
        pad(Quote(t, f.plus));
    }

    void fmt_qc(std::uint64_t c) {
        char32_t r = c > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c);
        std::string s = "'";
        append_escaped_rune(s, r, '\'', f.plus);
        s += '\'';
        pad(s);
    }

    void fmt_sx(std::string_view s, char verb) {
        const char* digits = verb == 'X' ? k_upper_hex : k_lower_hex;
        std::size_t length = s.size();
        if (f.prec_present && static_cast<std::size_t>(f.prec) < length) {
            length = static_cast<std::size_t>(f.prec);
        }
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            if (f.space && i > 0) {
                out += ' ';
            }
            if (f.sharp && (f.space || i == 0)) {
                out += '0';
                out += verb;
            }
            auto c = static_cast<unsigned char>(s[i]);
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
        pad(out);
    }

    void bad_verb(char32_t verb, const Value& v) {
        buf += "%!";
        append_rune(buf, verb);
        buf += '(';
        if (v.valid()) {
            buf += v.type()->name;
            buf += '=';
            print_value(v, 'v', 0);
        } else {
            buf += "<nil>";
        }
        buf += ')';
    }

    void print_arg(const Value& v, char32_t verb) {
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
        print_value(v, verb, 0);
    }

    void fmt_pointer(const Value& v, char32_t verb) {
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

    // Opens a map or slice: "map[" / "[" plainly, "Type{" with %#v; false when
    // %#v printed a nil value whole ("Type(nil)").
    bool open_collection(const Value& v, const char* plain_open) {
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

    void print_value(const Value& v, char32_t verb, int depth) {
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
            bool is32 = v.type()->name == "float32";
            switch (verb) {
            case 'v':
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
};

bool is_string_value(const Value& v) { return v.kind() == Kind::String; }

// Reads the decimal number at format[i] into `n`; false when there is none.
// A number that grows past a million gives up and consumes the rest of the
// format, which then ends in "%!(NOVERB)".
bool parse_number(std::string_view format, std::size_t& i, int& n) {
    constexpr int k_too_large = 1000000;
    n = 0;
    bool any = false;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        if (n > k_too_large) {
            n = 0;
            i = format.size();
            return false;
        }
        n = n * 10 + (format[i] - '0');
        any = true;
    }
    return any;
}

}  // namespace

std::string Quote(std::string_view s, bool ascii_only) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool valid;
        std::size_t n = decode_rune(s, i, cp, valid);
        if (!valid) {
            auto c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += k_lower_hex[c >> 4];
            out += k_lower_hex[c & 0xF];
            i += 1;
            continue;
        }
        append_escaped_rune(out, cp, '"', ascii_only);
        i += n;
    }
    out += '"';
    return out;
}

namespace {

void format_into(Printer& p, std::string_view format, std::span<const Value> args) {
    std::size_t arg_num = 0;
    std::size_t end = format.size();
    std::size_t i = 0;
    bool reordered = false;
    bool good_arg_num = true;
    // An explicit argument index "[n]" (1-based) at format[i]; true when one
    // was read, even if it names no argument.
    auto arg_index = [&]() {
        if (i >= end || format[i] != '[') {
            return false;
        }
        reordered = true;
        std::string_view rest = format.substr(i);
        std::size_t close = rest.size() < 3 ? std::string_view::npos : rest.find(']', 1);
        if (close == std::string_view::npos) {
            good_arg_num = false;
            i += 1;
            return false;
        }
        std::size_t k = 1;
        int n = 0;
        bool ok = parse_number(rest.substr(0, close), k, n) && k == close;
        i += close + 1;
        if (ok && n >= 1 && static_cast<std::size_t>(n) <= args.size()) {
            arg_num = static_cast<std::size_t>(n) - 1;
        } else {
            good_arg_num = false;
        }
        return ok;
    };
    // A width or precision taken from the argument list ("*").
    auto int_arg = [&](int& out) {
        bool ok = false;
        out = 0;
        if (arg_num < args.size()) {
            const Value& a = args[arg_num];
            constexpr std::int64_t k_too_large = 1000000;
            if (a.kind() == Kind::Int && a.as_int() >= -k_too_large && a.as_int() <= k_too_large) {
                out = static_cast<int>(a.as_int());
                ok = true;
            } else if (a.kind() == Kind::Uint && a.as_uint() <= static_cast<std::uint64_t>(k_too_large)) {
                out = static_cast<int>(a.as_uint());
                ok = true;
            }
            ++arg_num;
        }
        return ok;
    };
    while (i < end) {
        std::size_t lasti = i;
        while (i < end && format[i] != '%') {
            ++i;
        }
        if (i > lasti) {
            p.reserve_room(i - lasti);
            p.buf.append(format.substr(lasti, i - lasti));
        }
        if (i >= end) {
            break;
        }
        ++i;  // skip %
        p.f = Flags{};
        for (; i < end; ++i) {
            char c = format[i];
            if (c == '#') {
                p.f.sharp = true;
            } else if (c == '0') {
                p.f.zero = !p.f.minus;
            } else if (c == '+') {
                p.f.plus = true;
            } else if (c == '-') {
                p.f.minus = true;
                p.f.zero = false;
            } else if (c == ' ') {
                p.f.space = true;
            } else {
                break;
            }
        }
        good_arg_num = true;
        bool after_index = arg_index();
        // width
        if (i < end && format[i] == '*') {
            ++i;
            p.f.wid_present = int_arg(p.f.wid);
            if (!p.f.wid_present) {
                p.buf += "%!(BADWIDTH)";
            }
            if (p.f.wid < 0) {
                p.f.wid = -p.f.wid;
                p.f.minus = true;
                p.f.zero = false;
            }
            after_index = false;
        } else {
            p.f.wid_present = parse_number(format, i, p.f.wid);
            if (after_index && p.f.wid_present) {  // "%[3]2d"
                good_arg_num = false;
            }
        }
        // precision (a '.' ending the format is the verb)
        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (after_index) {  // "%[3].2d"
                good_arg_num = false;
            }
            after_index = arg_index();
            if (i < end && format[i] == '*') {
                ++i;
                p.f.prec_present = int_arg(p.f.prec);
                if (p.f.prec < 0) {
                    p.f.prec = 0;
                    p.f.prec_present = false;
                }
                if (!p.f.prec_present) {
                    p.buf += "%!(BADPREC)";
                }
                after_index = false;
            } else {
                if (!parse_number(format, i, p.f.prec)) {
                    p.f.prec = 0;
                }
                p.f.prec_present = true;
            }
        }
        if (!after_index) {
            arg_index();
        }
        if (i >= end) {
            p.buf += "%!(NOVERB)";
            break;
        }
        char32_t verb;
        bool valid;
        i += decode_rune(format, i, verb, valid);
        if (verb == '%') {
            p.buf += '%';
            continue;
        }
        if (!good_arg_num) {
            p.buf += "%!";
            append_rune(p.buf, verb);
            p.buf += "(BADINDEX)";
            continue;
        }
        if (arg_num >= args.size()) {
            p.buf += "%!";
            append_rune(p.buf, verb);
            p.buf += "(MISSING)";
            continue;
        }
        if (verb == 'v') {
            if (p.f.sharp) {
                p.f.sharp = false;
                p.f.sharp_v = true;
            }
            if (p.f.plus) {
                p.f.plus = false;
                p.f.plus_v = true;
            }
        }
        p.print_arg(args[arg_num], verb);
        p.reserve_room(0);
        ++arg_num;
    }
    if (!reordered && arg_num < args.size()) {
        p.f = Flags{};
        p.buf += "%!(EXTRA ";
        for (std::size_t k = arg_num; k < args.size(); ++k) {
            if (k > arg_num) {
                p.buf += ", ";
            }
            if (!args[k].valid()) {
                p.buf += "<nil>";
            } else {
                p.buf += args[k].type()->name;
                p.buf += '=';
                p.print_arg(args[k], 'v');
            }
        }
        p.buf += ')';
    }
}

void print_into(Printer& p, std::span<const Value> args) {
    bool prev_string = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        bool is_string = is_string_value(args[k]);
        if (k > 0 && !is_string && !prev_string) {
            p.buf += ' ';
        }
        p.f = Flags{};
        p.print_arg(args[k], 'v');
        p.reserve_room(0);
        prev_string = is_string;
    }
}

void println_into(Printer& p, std::span<const Value> args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (k > 0) {
            p.buf += ' ';
        }
        p.f = Flags{};
        p.print_arg(args[k], 'v');
        p.reserve_room(0);
    }
    p.reserve_room(1);
    p.buf += '\n';
}

template <class Run>
std::string run_unlimited(Run&& run) {
    Printer p;
    run(p);
    return std::move(p.buf);
}

template <class Run>
std::optional<std::string> run_limited(std::size_t limit, Run&& run) {
    Printer p;
    p.limit = limit;
    try {
        run(p);
    } catch (const LimitReached&) {
        return std::nullopt;
    }
    return std::move(p.buf);
}

}  // namespace

std::string Format(std::string_view format, std::span<const Value> args) {
    return run_unlimited([&](Printer& p) { format_into(p, format, args); });
}

std::string FormatPrint(std::span<const Value> args) {
    return run_unlimited([&](Printer& p) { print_into(p, args); });
}

std::string FormatPrintln(std::span<const Value> args) {
    return run_unlimited([&](Printer& p) { println_into(p, args); });
}

std::optional<std::string> FormatAtMost(std::size_t limit, std::string_view format, std::span<const Value> args) {
    return run_limited(limit, [&](Printer& p) { format_into(p, format, args); });
}

std::optional<std::string> FormatPrintAtMost(std::size_t limit, std::span<const Value> args) {
    return run_limited(limit, [&](Printer& p) { print_into(p, args); });
}

std::optional<std::string> FormatPrintlnAtMost(std::size_t limit, std::span<const Value> args) {
    return run_limited(limit, [&](Printer& p) { println_into(p, args); });
}

}  // namespace cr::lib::gofmt
