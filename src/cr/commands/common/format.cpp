#include <cr/commands/common/format.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <cr/commands/common/colors.hpp>
#include <cr/i18n/translate.hpp>

namespace cr::cmd {

using i18n::T;

Clock SystemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string truncid(std::string_view id) {
    constexpr std::string_view k_prefix = "sha256:";
    if (id.starts_with(k_prefix)) {
        id.remove_prefix(k_prefix.size());
    }
    return std::string(id.substr(0, 12));
}

std::string RelativeAge(std::int64_t unix_seconds, std::chrono::system_clock::time_point now) {
    using i128 = __int128;
    constexpr i128 k_second = 1'000'000'000;
    constexpr i128 k_minute = 60 * k_second;
    constexpr i128 k_hour = 60 * k_minute;
    constexpr i128 k_day = 24 * k_hour;
    constexpr i128 k_max = std::numeric_limits<std::int64_t>::max();
    struct Magnitude {
        i128 limit;
        const char* text;
        i128 divisor;
    };
    static constexpr Magnitude k_magnitudes[] = {
        {k_second, "now", 1},
        {2 * k_second, "1 second %s", 1},
        {k_minute, "%d seconds %s", k_second},
        {2 * k_minute, "1 minute %s", 1},
        {k_hour, "%d minutes %s", k_minute},
        {2 * k_hour, "1 hour %s", 1},
        {k_day, "%d hours %s", k_hour},
        {2 * k_day, "1 day %s", 1},
        {7 * k_day, "%d days %s", k_day},
        {14 * k_day, "1 week %s", 1},
        {30 * k_day, "%d weeks %s", 7 * k_day},
        {60 * k_day, "1 month %s", 1},
        {360 * k_day, "%d months %s", 30 * k_day},
        {540 * k_day, "1 year %s", 1},
        {720 * k_day, "2 years %s", 1},
        {13320 * k_day, "%d years %s", 360 * k_day},
        {k_max, "a long while %s", 1},
    };

    const i128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const i128 then_ns = i128(unix_seconds) * k_second;
    std::string_view label = "ago";
    i128 diff = now_ns - then_ns;
    if (then_ns > now_ns) {
        label = "from now";
        diff = then_ns - now_ns;
    }
    // Durations saturate at the largest 64-bit nanosecond count.
    diff = std::min(diff, k_max);

    const Magnitude* mag = &k_magnitudes[std::size(k_magnitudes) - 1];
    for (const auto& m : k_magnitudes) {
        if (m.limit > diff) {
            mag = &m;
            break;
        }
    }
    std::string out;
    for (const char* p = mag->text; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += label;
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            out += std::to_string(static_cast<std::int64_t>(diff / mag->divisor));
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string DecimalSize(std::int64_t size) {
    static constexpr const char* k_units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    if (size < 0) {
        return "-";  // no size at all: the server sent an invalid one
    }
    const auto s = static_cast<std::uint64_t>(size);
    if (s < 10) {
        return std::to_string(s) + " B";
    }
    const double e = std::floor(std::log(static_cast<double>(s)) / std::log(1000.0));
    const auto unit = k_units[std::clamp(static_cast<int>(e), 0, 6)];
    const double v = std::floor(static_cast<double>(s) / std::pow(1000.0, e) * 10 + 0.5) / 10;
    char buf[64];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, unit);
    return buf;
}

std::string TemplateParseErrorText(std::string_view format, std::string_view error) {
    return T("CRC0082E", {{"FormatStr", EntityNameColor(format)}, {"Error", FailureColor(error)}});
}

std::string TemplateExecErrorText(std::string_view format, std::string_view error) {
    return T("CRC0083E", {{"FormatStr", EntityNameColor(format)}, {"Error", FailureColor(error)}});
}

}  // namespace cr::cmd
