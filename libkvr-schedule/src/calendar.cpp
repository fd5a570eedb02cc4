// UTC calendar arithmetic of our own: gmtime_r and timegm take the C
// library's time-zone lock on every call.
#include "calendar.h"

#include <chrono>
#include <ctime>

namespace kvrsch::cal {

namespace chr = std::chrono;

Date breakdown(int64_t time) {
    // Flooring keeps times before 1970 on the right day: -1 gives day -1 and midnight -86400,
    // where plain division would give day 0.
    int64_t days = floor_div(time, kDay);
    chr::sys_days day{chr::days{days}};
    chr::year_month_day ymd{day};
    return Date{
        .midnight = days * kDay,
        .year = static_cast<int>(ymd.year()),
        .month = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1,
        .mday = static_cast<int>(static_cast<unsigned>(ymd.day())),
        .wday = static_cast<int>(chr::weekday{day}.c_encoding()),
    };
}

int64_t build(int64_t year, int64_t month, int64_t mday, int64_t hour, int64_t minute, int64_t second) {
    // Year 2024 with month -1 becomes December 2023, and month 12 becomes January 2025.
    int64_t y = year + floor_div(month, 12);
    auto m = static_cast<unsigned>(floor_mod(month, 12) + 1);
    chr::sys_days first{chr::year{static_cast<int>(y)} / chr::month{m} / chr::day{1}};
    // An mday of 0 lands on the last day of the month before.
    int64_t days = first.time_since_epoch().count() + mday - 1;
    return days * kDay + hour * 3600 + minute * 60 + second;
}

int64_t local_now_as_utc() {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return static_cast<int64_t>(now);
    return build(int64_t{local.tm_year} + 1900, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
}

} // namespace kvrsch::cal
