#pragma once
// The printer: one verb applied to one value, written into a growing text.
#include <cr/lib/gofmt/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace cr::lib::gofmt::detail {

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
    void reserve_room(std::size_t more) const;

    void write_padding(std::size_t n);
    void pad(std::string_view s);

    std::string truncate(std::string_view s) const;

    void fmt_string(std::string_view s);
    void fmt_bool(bool b);
    void fmt_integer(std::uint64_t u, int base, bool is_signed, char verb);

    // The # flag: a decimal point always; %g, %x and %v keep their trailing
    // zeros up to the precision (6 when none is given).
    static void add_decimal_point(std::string& num, char verb, int prec);

    void fmt_float(double v, bool is32, char verb, int prec);
    void fmt_q(std::string_view s);
    void fmt_qc(std::uint64_t c);
    void fmt_sx(std::string_view s, char verb);
    void bad_verb(char32_t verb, const Value& v);
    void print_arg(const Value& v, char32_t verb);
    void fmt_pointer(const Value& v, char32_t verb);

    // Opens a map or slice: "map[" / "[" plainly, "Type{" with %#v; false when
    // %#v printed a nil value whole ("Type(nil)").
    bool open_collection(const Value& v, const char* plain_open);
    void print_value(const Value& v, char32_t verb, int depth);
};

}  // namespace cr::lib::gofmt::detail
