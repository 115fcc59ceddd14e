/*
 * Tests that Unix seconds and chrono time points split into UTC fields and format as 'YYYY-MM-DD
 * HH:MM:SS' on the proleptic Gregorian calendar, including a leap day and the last second of year
 * 9999, and that any moment before the epoch is clamped to the epoch.
 */
#include "logging/utc_time.hpp"

#include <gtest/gtest.h>

namespace ferrowin::core {
namespace {

TEST(UtcTime, SplitsSecondsIntoProlepticGregorianFields) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Negative inputs, even 400 days back, print as the epoch rather than an earlier time.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1970-01-01 00:00:00"},
        {-86'400 * 400LL, "1970-01-01 00:00:00"},
        {1'740'816'309, "2025-03-01 08:05:09"},
        {1'767'582'245, "2026-01-05 03:04:05"},
        {951'782'400, "2000-02-29 00:00:00"},
        {253'402'300'799, "9999-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(utc_from_unix_seconds(c.seconds)), c.text) << c.seconds;
    }
}

TEST(UtcTime, MomentsBefore1970CountAsTheEpoch) {
    const auto before = std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1);
    EXPECT_EQ(format_timestamp(utc_from_time_point(before)), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace ferrowin::core
