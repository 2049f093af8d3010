/*
 * Checks the formatting functions against tables of inputs and exact texts, many of them on either
 * side of a boundary. Ages are measured from a fixed instant, so the results do not depend on when
 * the tests run. Their words come from the message catalogue and therefore depend on the
 * process-wide locale, which one test changes and then sets to en_US again.
 */
#include <cr/commands/common/format.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/i18n/translate.hpp>

namespace cr::cmd {
namespace {

using testing::FixedNow;
using testing::k_now_seconds;

// A limit belongs to the next magnitude: 3599 s is still minutes, 3600 s is an hour. Years have
// 360 days here, so 13319 days is 36.99 years, cut to 36, while 540 days already reads as 2 years
// through a fixed count.
TEST(RelativeAge, MagnitudeBoundaries) {
    const auto now = FixedNow();
    constexpr std::int64_t day = 86400;
    struct Case {
        // Seconds before the fixed instant; a negative value lies in the future.
        std::int64_t ago;
        const char* text;
    } cases[] = {
        {0, "now"},
        {1, "1 second ago"},
        {45, "45 seconds ago"},
        {59, "59 seconds ago"},
        {60, "1 minute ago"},
        {90, "1 minute ago"},
        {120, "2 minutes ago"},
        {3599, "59 minutes ago"},
        {3600, "1 hour ago"},
        {7200, "2 hours ago"},
        {day - 1, "23 hours ago"},
        {day, "1 day ago"},
        {3 * day, "3 days ago"},
        {7 * day, "1 week ago"},
        {14 * day, "2 weeks ago"},
        {20 * day, "2 weeks ago"},
        {30 * day, "1 month ago"},
        {60 * day, "2 months ago"},
        {359 * day, "11 months ago"},
        {400 * day, "1 year ago"},
        {540 * day, "2 years ago"},
        {720 * day, "2 years ago"},
        {13319 * day, "36 years ago"},
        {k_now_seconds, "a long while ago"},  // created 0 (1970)
        {13320 * day, "a long while ago"},
        {-3600, "1 hour from now"},
        {-(day - 5), "23 hours from now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelativeAge(k_now_seconds - c.ago, now), c.text) << c.ago;
    }
    // Created 0 (1970), with a clock late enough to pass the last limit, and
    // values whose nanosecond count overflows.
    EXPECT_EQ(RelativeAge(0, now + std::chrono::hours(24 * 13320)), "a long while ago");
    EXPECT_EQ(RelativeAge(std::numeric_limits<std::int64_t>::max(), now), "a long while from now");
    EXPECT_EQ(RelativeAge(std::numeric_limits<std::int64_t>::min(), now), "a long while ago");
    // Sub-second precision of the clock counts: 1.5 s is "1 second".
    EXPECT_EQ(RelativeAge(k_now_seconds - 1, now + std::chrono::milliseconds(500)), "1 second ago");
    // 999 ms is still under the first limit of one second, and nothing is rounded up.
    EXPECT_EQ(RelativeAge(k_now_seconds, now + std::chrono::milliseconds(999)), "now");
}

// The same magnitudes in another locale, past and future kept apart.
TEST(RelativeAge, InTheProcessLocale) {
    const auto now = FixedNow();
    i18n::Init("de_DE");
    EXPECT_EQ(RelativeAge(k_now_seconds, now), "jetzt");
    EXPECT_EQ(RelativeAge(k_now_seconds - 1, now), "vor 1 Sekunde");
    EXPECT_EQ(RelativeAge(k_now_seconds - 3 * 86400, now), "vor 3 Tagen");
    // 600 days falls under the row with the fixed count 2; dividing by 360 would give 1.
    EXPECT_EQ(RelativeAge(k_now_seconds - 600 * 86400, now), "vor 2 Jahren");
    EXPECT_EQ(RelativeAge(k_now_seconds + 7200, now), "in 2 Stunden");
    EXPECT_EQ(RelativeAge(std::numeric_limits<std::int64_t>::max(), now), "in ferner Zukunft");
    // The other tests here compare English text. A failed EXPECT does not leave the test, so this
    // line still runs after one.
    i18n::Init("en_US");
}

// Besides ordinary dates, the cases cover a blank-padded day, the leap day of 2000 and negative
// times. Time -1 has secs = -1, which becomes 86399 on the day before the epoch; the case in year
// -1 gives z = -61, so the era rounds down to -1.
TEST(FormatUtcTime, Patterns) {
    constexpr std::int64_t k_time = 1766042242;  // Thu Dec 18 07:17:22 UTC 2025
    struct Case {
        const char* pattern;
        std::int64_t time;
        const char* text;
    } cases[] = {
        {"%a %b %e %H:%M:%S UTC %Y", k_time, "Thu Dec 18 07:17:22 UTC 2025"},
        {"%a %b %e %H:%M:%S UTC %Y", 1551791229, "Tue Mar  5 13:07:09 UTC 2019"},
        {"%d.%m.%Y %H:%M:%S UTC", 1551791229, "05.03.2019 13:07:09 UTC"},
        {"%Y/%m/%d %H:%M:%S UTC", k_time, "2025/12/18 07:17:22 UTC"},
        {"%Y. %m. %d.", 951782400, "2000. 02. 29."},
        {"%d/%m/%Y", -1, "31/12/1969"},
        {"%Y", -62167219200 - 86400, "-0001"},  // the day before 1 January of year 0
        // What is not a conversion stands as it is.
        {"100%% %q %", k_time, "100% %q %"},
        {"", k_time, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatUtcTime(c.pattern, c.time), c.text) << c.pattern << " " << c.time;
    }
    // At both ends of the 64-bit range the date itself is not compared, just that the call returns
    // some text.
    EXPECT_FALSE(FormatUtcTime("%d/%m/%Y", std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_FALSE(FormatUtcTime("%d/%m/%Y", std::numeric_limits<std::int64_t>::min()).empty());
}

// Neighbouring values straddle the changes of unit (999 and 1000) and of precision (9949 and 9950:
// 9.95 rounds to 10, which has no decimal). The largest 64-bit value still fits the last unit.
TEST(DecimalSize, Boundaries) {
    struct Case {
        std::int64_t size;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {5, "5 B"},          {9, "9 B"},           {10, "10 B"},
        {999, "999 B"},      {1000, "1.0 kB"},    {1500, "1.5 kB"},     {9949, "9.9 kB"},
        {9950, "10 kB"},     {999999, "1000 kB"}, {1000000, "1.0 MB"},  {12345678, "12 MB"},
        {1000000000, "1.0 GB"}, {1000000000000, "1.0 TB"}, {1000000000000000, "1.0 PB"},
        {1000000000000000000, "1.0 EB"}, {std::numeric_limits<std::int64_t>::max(), "9.2 EB"},
        // A negative size is invalid: shown as "-", never wrapped round to exabytes.
        {-1, "-"}, {std::numeric_limits<std::int64_t>::min(), "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalSize(c.size), c.text) << c.size;
    }
}

// The prefix counts only at the very start, so "xsha256:" stays and is cut at 12 characters like
// other text.
TEST(Truncid, Cases) {
    EXPECT_EQ(truncid("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "0123456789ab");
    EXPECT_EQ(truncid("sha256:abc"), "abc");
    EXPECT_EQ(truncid("short"), "short");
    EXPECT_EQ(truncid("xsha256:0123456789abcdef"), "xsha256:0123");
    EXPECT_EQ(truncid(""), "");
}

}  // namespace
}  // namespace cr::cmd
