// Floats: correctly rounded decimal digits and the %e %f %g %b %x forms.
#include <cr/lib/gofmt/detail.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace cr::lib::gofmt::detail {

namespace {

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
        // Zero has no digits at all; every other value has at least the first.
        std::size_t have = dg.d.size() > 1 ? std::min(dg.d.size() - 1, want) : 0;
        if (have > 0) {
            s.append(dg.d, 1, have);
        }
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

}  // namespace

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

}  // namespace cr::lib::gofmt::detail
