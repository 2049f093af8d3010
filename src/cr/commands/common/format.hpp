#pragma once
// Texts that several commands print the same way: relative ages, decimal
// sizes, shortened digests and the failure texts of a --format template.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cr::cmd {

// The clock that relative ages are measured against; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// Drops a leading "sha256:" and keeps at most 12 characters.
std::string truncid(std::string_view id);

// "3 days ago", "23 hours from now", "a long while ago", ... for an instant
// `unix_seconds` after the epoch, measured from `now`, in the process's locale.
std::string RelativeAge(std::int64_t unix_seconds, std::chrono::system_clock::time_point now);

// The instant `unix_seconds` in UTC, written after `pattern`: %a and %b give the weekday and
// month abbreviations (Fri, Dec), %e the day of the month padded with a blank, %d, %m, %H, %M and
// %S two digits each, %Y the year (at least four digits; "-" before years before 1), %% a "%".
// Anything else stands as it is. A locale's pattern is the message CRC0735I.
std::string FormatUtcTime(std::string_view pattern, std::int64_t unix_seconds);

// Decimal size text: "5 B", "1.5 kB", "12 MB", "1000 kB"; "-" for a negative
// (invalid) size.
std::string DecimalSize(std::int64_t size);

// The CRC0082E / CRC0083E failure texts of a --format template.
std::string TemplateParseErrorText(std::string_view format, std::string_view error);
std::string TemplateExecErrorText(std::string_view format, std::string_view error);

}  // namespace cr::cmd
