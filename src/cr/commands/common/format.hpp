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
// `unix_seconds` after the epoch, measured from `now`.
std::string RelativeAge(std::int64_t unix_seconds, std::chrono::system_clock::time_point now);

// Decimal size text: "5 B", "1.5 kB", "12 MB", "1000 kB"; "-" for a negative
// (invalid) size.
std::string DecimalSize(std::int64_t size);

// The CRC0082E / CRC0083E failure texts of a --format template.
std::string TemplateParseErrorText(std::string_view format, std::string_view error);
std::string TemplateExecErrorText(std::string_view format, std::string_view error);

}  // namespace cr::cmd
