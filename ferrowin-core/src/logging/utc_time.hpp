// UTC wall time without a zone, as every timestamp the program writes uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ferrowin::core {

struct UtcTime {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Whole seconds since 1970-01-01 00:00:00 UTC; anything before 1970 counts as 1970-01-01 00:00:00.
UtcTime utc_from_unix_seconds(std::int64_t seconds);
UtcTime utc_from_time_point(std::chrono::system_clock::time_point point);
UtcTime utc_now();

// "YYYY-MM-DD hh:mm:ss", each field zero-padded.
std::string format_timestamp(const UtcTime& time);

}  // namespace ferrowin::core
