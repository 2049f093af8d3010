#pragma once
// printf-style formatting over the value model of <cr/lib/gofmt/value.hpp>.
//
// Verbs: %v (default form: texts as they are, numbers in decimal, records as
// their field values in braces {a b}, lists [a b], maps map[k:v] in key order,
// absent records <nil>), %+v (records with field names {Name:a}), %s, %d, %q
// (quoted text / quoted character), %T (type name), %x %X %o %b %c %U, %t,
// %e %E %f %F %g %G (exact digits, correctly rounded: an exact tie goes to
// the even digit, for any precision), %x %X %b on floats ("0x1.8p+00"),
// %%, with the flags - + # space 0, a width and a precision (also *).
// A verb that does not fit its argument prints "%!d(string=abc)"; a missing
// argument "%!d(MISSING)"; surplus arguments "%!(EXTRA int=1, string=x)".
// Widths and precisions of texts count characters (UTF-8 code points).
//
//   gofmt::Sprintf("Request succeeded. Body: %v , statuscode: %v", json::ToValue(resp), 201);
//   gofmt::Sprintf("%-10s|%5.1f|%q", "ab", 2.25, "x\"y");   // "ab        |  2.2|\"x\\\"y\""
#include <cr/lib/gofmt/value.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cr::lib::gofmt {

// Formats `args` according to `format`.
std::string Format(std::string_view format, std::span<const Value> args);
// Default forms of `args`; a space goes between two operands when neither is a text.
std::string FormatPrint(std::span<const Value> args);

// As Format and FormatPrint, but nullopt as soon as the text
// would grow past `limit` bytes. A width or a precision reaches ten million
// and a width applies to each element of a list, so text built from
// untrusted formats uses these.
std::optional<std::string> FormatAtMost(std::size_t limit, std::string_view format, std::span<const Value> args);
std::optional<std::string> FormatPrintAtMost(std::size_t limit, std::span<const Value> args);
// Default forms of `args`, always separated by spaces, followed by a line feed.
std::optional<std::string> FormatPrintlnAtMost(std::size_t limit, std::span<const Value> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    const Value values[] = {make_value(args)..., Value()};
    return Format(format, std::span<const Value>(values, sizeof...(A)));
}
template <class... A>
std::string Sprint(const A&... args) {
    const Value values[] = {make_value(args)..., Value()};
    return FormatPrint(std::span<const Value>(values, sizeof...(A)));
}

// Whether `r` is printable by the reference's Unicode tables: letters, marks,
// numbers, punctuation, symbols and the ASCII space (not U+00A0, U+3000,
// format characters, unassigned code points or surrogates).
bool IsPrint(char32_t r);
// Letters (category L) and decimal digits (Nd) of the same tables.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// The text in double quotes with the usual escapes (\n, \t, \", \\, \x00,
// \u2028, ...); printable non-ASCII characters are kept unless `ascii_only`.
std::string Quote(std::string_view s, bool ascii_only = false);

}  // namespace cr::lib::gofmt
