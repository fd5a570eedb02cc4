#pragma once

// UTC calendar arithmetic without the C library's time-zone lock, which
// every gmtime_r/timegm call takes.
#include <cstdint>

namespace kvrsch::cal {

constexpr int64_t kDay = 86400;

// The times the calendar breaks down: 0001-01-01 00:00:00 to 9999-12-31
// 23:59:59. Beyond them the day arithmetic would overflow and the years
// leave what the date types hold.
constexpr int64_t kFirstTime = -62135596800;
constexpr int64_t kLastTime = 253402300799;
constexpr bool in_range(int64_t time) { return time >= kFirstTime && time <= kLastTime; }

constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

struct Date {
    int64_t midnight; // start of the day, same scale as the time broken down
    int year;
    int month; // 0-11
    int mday;  // 1-31
    int wday;  // 0 = Sunday
};

// Only for times in_range.
Date breakdown(int64_t time);

// Like timegm: out-of-range fields carry over (month into year, then
// days, hours, minutes and seconds linearly).
int64_t build(int64_t year, int64_t month, int64_t mday, int64_t hour, int64_t minute, int64_t second);

// Local wall-clock time expressed as if it were UTC.
int64_t local_now_as_utc();

} // namespace kvrsch::cal
