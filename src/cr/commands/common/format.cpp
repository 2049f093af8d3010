/*
 * Turns raw values into the short texts that commands print. RelativeAge and the two template
 * error functions pick a message id and let the catalogue supply the words, so their results
 * follow the process locale; truncid, FormatUtcTime and DecimalSize build their text without the
 * catalogue. RelativeAge takes the current time as an argument instead of reading a clock, so
 * SystemClock is just one possible source for it.
 */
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
    // substr stops at the end of a shorter id, so no length check is needed.
    return std::string(id.substr(0, 12));
}

std::string RelativeAge(std::int64_t unix_seconds, std::chrono::system_clock::time_point now) {
    using i128 = __int128;
    constexpr i128 k_second = 1'000'000'000;
    constexpr i128 k_minute = 60 * k_second;
    constexpr i128 k_hour = 60 * k_minute;
    constexpr i128 k_day = 24 * k_hour;
    constexpr i128 k_max = std::numeric_limits<std::int64_t>::max();
    // Below `limit`, the text `past` (or `future`); its count is the duration divided by
    // `divisor`, or `count` when that is set.
    struct Magnitude {
        i128 limit;
        std::string_view past;
        std::string_view future;
        i128 divisor;
        i128 count;
    };
    // The rows must stay in ascending order of limit, because the search takes the first one whose
    // limit exceeds the duration. 45 s passes the first two rows and stops at the minute row,
    // giving 45 s / 1 s = 45; 90 s stops at the two-minute row, whose fixed count is 1.
    static constexpr Magnitude k_magnitudes[] = {
        {k_second, "CRC0700I", "CRC0700I", 1, 0},             // now
        {2 * k_second, "CRC0701I", "CRC0716I", 1, 1},         // 1 second
        {k_minute, "CRC0702I", "CRC0717I", k_second, 0},      // N seconds
        {2 * k_minute, "CRC0703I", "CRC0718I", 1, 1},         // 1 minute
        {k_hour, "CRC0704I", "CRC0719I", k_minute, 0},        // N minutes
        {2 * k_hour, "CRC0705I", "CRC0720I", 1, 1},           // 1 hour
        {k_day, "CRC0706I", "CRC0721I", k_hour, 0},           // N hours
        {2 * k_day, "CRC0707I", "CRC0722I", 1, 1},            // 1 day
        {7 * k_day, "CRC0708I", "CRC0723I", k_day, 0},        // N days
        {14 * k_day, "CRC0709I", "CRC0724I", 1, 1},           // 1 week
        {30 * k_day, "CRC0710I", "CRC0725I", 7 * k_day, 0},   // N weeks
        {60 * k_day, "CRC0711I", "CRC0726I", 1, 1},           // 1 month
        {360 * k_day, "CRC0712I", "CRC0727I", 30 * k_day, 0}, // N months
        {540 * k_day, "CRC0713I", "CRC0728I", 1, 1},          // 1 year
        {720 * k_day, "CRC0714I", "CRC0729I", 1, 2},          // 2 years
        {13320 * k_day, "CRC0714I", "CRC0729I", 360 * k_day, 0},  // N years
        {k_max, "CRC0715I", "CRC0730I", 1, 0},                // a long while
    };

    const i128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Widened before the multiplication: in 64 bits the product would overflow from about 9.2
    // billion seconds on.
    const i128 then_ns = i128(unix_seconds) * k_second;
    const bool future = then_ns > now_ns;
    // Durations saturate at the largest 64-bit nanosecond count.
    const i128 diff = std::min(future ? then_ns - now_ns : now_ns - then_ns, k_max);

    // The last row is the default because a saturated duration equals its limit, so the strict
    // comparison below finds no row for it.
    const Magnitude* mag = &k_magnitudes[std::size(k_magnitudes) - 1];
    for (const auto& m : k_magnitudes) {
        if (m.limit > diff) {
            mag = &m;
            break;
        }
    }
    // Integer division drops the remainder: 20 days / 7 days gives 2 weeks.
    const i128 count = mag->count != 0 ? mag->count : diff / mag->divisor;
    return T(future ? mag->future : mag->past, {{"Count", std::to_string(static_cast<std::int64_t>(count))}});
}

std::string FormatUtcTime(std::string_view pattern, std::int64_t unix_seconds) {
    static constexpr const char* k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Floor division keeps times before 1970 on the right day.
    std::int64_t days = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    // Day z is counted from 1 March of year 0, which puts the leap day at the end of a year, and
    // is split into 400-year eras of 146097 days. Subtracting 146096 first makes the division
    // round down for a negative z, so doe stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. For 18 December doy is 292: (5 * 292 + 2) / 153 = 9, which maps
    // to month 12, and the day is 292 - 275 + 1 = 18.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The remainder lies in -6 to 6, so adding 11 keeps the sum positive; day 0 gives 11 % 7 = 4,
    // Thursday.
    const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

    std::string out;
    char buffer[32];
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "%" at the very end has no conversion after it and is copied like ordinary text.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char conversion = pattern[++i];
        // Cases that append to the output themselves must use continue; break leads to the shared
        // append of buffer, which they have not filled.
        switch (conversion) {
            case 'a': out += k_weekdays[weekday]; continue;
            case 'b': out += k_months[month - 1]; continue;
            case 'e': std::snprintf(buffer, sizeof buffer, "%2d", day); break;
            case 'd': std::snprintf(buffer, sizeof buffer, "%02d", day); break;
            case 'm': std::snprintf(buffer, sizeof buffer, "%02d", month); break;
            case 'H': std::snprintf(buffer, sizeof buffer, "%02d", static_cast<int>(secs / 3600)); break;
            case 'M': std::snprintf(buffer, sizeof buffer, "%02d", static_cast<int>(secs / 60 % 60)); break;
            case 'S': std::snprintf(buffer, sizeof buffer, "%02d", static_cast<int>(secs % 60)); break;
            case 'Y':
                // The sign is written apart from the digits so that the padding applies to the
                // digits alone: -1 becomes -0001.
                std::snprintf(buffer, sizeof buffer, "%s%04lld", year < 0 ? "-" : "",
                              static_cast<long long>(year < 0 ? -year : year));
                break;
            case '%': out += '%'; continue;
            default: out += '%'; out += conversion; continue;
        }
        out += buffer;
    }
    return out;
}

std::string DecimalSize(std::int64_t size) {
    static constexpr const char* k_units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    if (size < 0) {
        return "-";  // no size at all: the server sent an invalid one
    }
    const auto s = static_cast<std::uint64_t>(size);
    // Small sizes are handled first because the logarithm of 0 is not finite, and so that 5 prints
    // without a decimal.
    if (s < 10) {
        return std::to_string(s) + " B";
    }
    const double e = std::floor(std::log(static_cast<double>(s)) / std::log(1000.0));
    const auto unit = k_units[std::clamp(static_cast<int>(e), 0, 6)];
    // Rounds to one decimal, halves upwards. The unit is already chosen by then, so 999999 rounds
    // to 1000 and stays in kB.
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
