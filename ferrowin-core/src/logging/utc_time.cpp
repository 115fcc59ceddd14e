/*
 * Converts Unix seconds or a system_clock time point into UTC calendar fields, and formats those
 * fields as text. utc_now and utc_from_time_point both end in utc_from_unix_seconds, which splits
 * the seconds into whole days and the seconds left within the day, then lets std::chrono turn the
 * days into a civil date.
 */
#include "logging/utc_time.hpp"

#include <fmt/format.h>

namespace ferrowin::core {

UtcTime utc_from_unix_seconds(std::int64_t seconds) {
    // Every moment before 1970 is clamped to 1970-01-01 00:00:00.
    if (seconds < 0) seconds = 0;
    constexpr std::int64_t kSecondsPerDay = 86'400;
    const std::int64_t days = seconds / kSecondsPerDay;
    // For 90061 seconds, days is 1 and of_day is 3661, which gives 1970-01-02 01:01:01.
    const std::int64_t of_day = seconds % kSecondsPerDay;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    return UtcTime{
        .year = static_cast<int>(date.year()),
        .month = static_cast<unsigned>(date.month()),
        .day = static_cast<unsigned>(date.day()),
        .hour = static_cast<unsigned>(of_day / 3'600),
        .minute = static_cast<unsigned>(of_day % 3'600 / 60),
        .second = static_cast<unsigned>(of_day % 60),
    };
}

UtcTime utc_from_time_point(std::chrono::system_clock::time_point point) {
    // Floor, not truncation: a moment before 1970 must not round up into it.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(point.time_since_epoch()).count();
    return utc_from_unix_seconds(seconds);
}

UtcTime utc_now() { return utc_from_time_point(std::chrono::system_clock::now()); }

std::string format_timestamp(const UtcTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace ferrowin::core
