// The format loop (verbs, flags, widths, argument indexes) and the entry points.
#include <cr/lib/gofmt/gofmt.hpp>

#include <cr/lib/gofmt/detail.hpp>
#include <cr/lib/gofmt/printer.hpp>

#include <cstdint>
#include <optional>

namespace cr::lib::gofmt {

namespace {

using detail::append_rune;
using detail::decode_rune;
using detail::Flags;
using detail::LimitReached;
using detail::Printer;

bool is_string_value(const Value& v) { return v.kind() == Kind::String; }

// Reads the decimal number at format[i] into `n`; false when there is none.
// A number that grows past a million gives up and consumes the rest of the
// format, which then ends in "%!(NOVERB)".
bool parse_number(std::string_view format, std::size_t& i, int& n) {
    constexpr int k_too_large = 1000000;
    n = 0;
    bool any = false;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        // Tested before the next digit is added, so n stays at or below 10000009 and cannot
        // overflow an int.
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



// Copies literal text and, after each '%', reads flags, index, width, precision, index and verb in
// that order. arg_num is the next argument to use: '*' and printed verbs advance it, an index sets
// it. Mistakes in the format are written into the output as "%!" notes, and the loop goes on where
// it can.
void format_into(Printer& p, std::string_view format, std::span<const Value> args) {
    std::size_t arg_num = 0;
    std::size_t end = format.size();
    std::size_t i = 0;
    // Stays set for the rest of the call once an index is met, while good_arg_num starts afresh at
    // each directive.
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
        // The shortest index, "[1]", has three characters. Without a closing bracket only the '['
        // is skipped, so "%[d" still finds its verb and gives "%!d(BADINDEX)".
        std::size_t close = rest.size() < 3 ? std::string_view::npos : rest.find(']', 1);
        if (close == std::string_view::npos) {
            good_arg_num = false;
            i += 1;
            return false;
        }
        std::size_t k = 1;
        int n = 0;
        // The digits must fill the brackets: "[3]" stops at the bracket and selects args[2], while
        // "[2x]" stops at the 'x' and is refused.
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
            // The argument is used up even when it is no integer or out of range, so the verb
            // takes the one after it.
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
                // '-' wins over '0' in either order: "%-05d" never sets zero, and in "%0-5d" the
                // '-' clears it.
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
        // Tells whether an index was the last thing read. A '*' uses it up: "%[2]*d" takes its
        // width from argument 2 and its value from argument 3.
        bool after_index = arg_index();
        // width
        if (i < end && format[i] == '*') {
            ++i;
            p.f.wid_present = int_arg(p.f.wid);
            if (!p.f.wid_present) {
                p.buf += "%!(BADWIDTH)";
            }
            // A negative width argument means left-justified: -5 becomes width 5 with the minus
            // flag. int_arg keeps it within a million, so the negation cannot overflow.
            if (p.f.wid < 0) {
                p.f.wid = -p.f.wid;
                p.f.minus = true;
                p.f.zero = false;
            }
            after_index = false;
        } else {
            p.f.wid_present = parse_number(format, i, p.f.wid);
            // A width belongs before the index, as in "%2[3]d"; a number straight after one makes
            // the whole directive a bad index.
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
                // A negative precision argument counts as none, so it gets the same note as an
                // argument of the wrong kind.
                if (p.f.prec < 0) {
                    p.f.prec = 0;
                    p.f.prec_present = false;
                }
                if (!p.f.prec_present) {
                    p.buf += "%!(BADPREC)";
                }
                after_index = false;
            } else {
                // A '.' without digits is still a precision, of zero: "%.f" means "%.0f".
                if (!parse_number(format, i, p.f.prec)) {
                    p.f.prec = 0;
                }
                p.f.prec_present = true;
            }
        }
        // An index may also stand right before the verb, as in "%.2[1]f". It is not looked for
        // when one has just been read.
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
        // Handled before the argument checks: "%%" needs no argument and uses none, and a width as
        // in "%5%" has no effect.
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
        // For %v the '#' and '+' move to flags of their own, so the printer can tell "%+v" from
        // "%+d".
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
    // Arguments left over are listed as type=value. After an explicit index arg_num no longer
    // shows which ones went unused, so the list is dropped.
    if (!reordered && arg_num < args.size()) {
        p.f = Flags{};
        p.buf += "%!(EXTRA ";
        for (std::size_t k = arg_num; k < args.size(); ++k) {
            if (k > arg_num) {
                p.buf += ", ";
            }
            // Tested first, because the branch below reads the name through type().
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
        // A space goes only between two neighbours that are both no strings: 1, 2, "a", 3 gives "1
        // 2a3".
        if (k > 0 && !is_string && !prev_string) {
            p.buf += ' ';
        }
        p.f = Flags{};
        p.print_arg(args[k], 'v');
        p.reserve_room(0);
        prev_string = is_string;
    }
}

// Unlike print_into, puts a space between all neighbours, strings included, and ends with a
// newline even when there are no arguments.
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
    // buf is a member and not a local variable, so without the move it would be copied.
    return std::move(p.buf);
}

// Gives the complete text or nullopt, never a shortened one: when LimitReached is thrown, the
// partial text goes away with the printer. Other exceptions pass through to the caller.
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

// nullopt means that the limit was reached; a format that prints nothing gives an empty string
// instead.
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
