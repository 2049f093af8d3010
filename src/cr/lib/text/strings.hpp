#pragma once
// Small text helpers: trimming, ASCII case folding, white space.
#include <string>
#include <string_view>

namespace cr::lib {

// The white space of the C locale: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view k_ascii_space = " \t\n\v\f\r";

// `s` without the leading and trailing bytes that occur in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
// `s` without the leading bytes that occur in `cutset`.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);

// `s` without leading and trailing ASCII white space (`k_ascii_space`); other
// bytes, non-ASCII spaces among them, stay.
std::string_view TrimASCIISpace(std::string_view s);

// White space as Unicode defines it: the ASCII white space, U+0085, U+00A0 and
// the Unicode space separators.
bool IsSpace(char32_t r);
// `s` without leading and trailing white space (`IsSpace`); a byte that starts
// no valid UTF-8 character ends the trimming on its side.
std::string_view TrimSpace(std::string_view s);

// The ASCII letters of `c` / `s` in lower case; other bytes unchanged.
inline char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);

// Case-insensitive comparison over ASCII letters only (JSON keys, setting and
// header names): other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The system's description of the errno value `error`, its first letter in
// lower case as the reasons read inside messages ("no such file or directory").
std::string ErrnoText(int error);

}  // namespace cr::lib
