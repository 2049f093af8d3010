#pragma once
// Pieces shared by the files of the formatter: characters (quote.cpp) and
// float digits (float_digits.cpp), used by the printer (printer.cpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace cr::lib::gofmt::detail {

inline constexpr char k_lower_hex[] = "0123456789abcdef";
inline constexpr char k_upper_hex[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at `s[i]`; returns its length (1 for an invalid byte, `cp` = U+FFFD).
std::size_t decode_rune(std::string_view s, std::size_t i, char32_t& cp, bool& valid);
// Number of characters in `s`, an invalid byte counting as one.
std::size_t rune_count(std::string_view s);
void append_rune(std::string& out, char32_t cp);
bool is_print(char32_t r);
// Appends `r` escaped for a text quoted by `quote` ('"' or '\'').
void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only);
// True when `s` can be written between backquotes as it is.
bool can_backquote(std::string_view s);

// The magnitude of `a` (>= 0, finite) formatted like the reference library.
std::string format_float_abs(double a, char verb, int prec, bool is32);

}  // namespace cr::lib::gofmt::detail
