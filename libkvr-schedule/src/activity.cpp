// Period and schedule activity. Boundaries are inclusive: a window is
// active from its start second through its stop second.
#include "calendar.h"

#include <libkvr-schedule/activity.h>

#include <algorithm>

namespace {

using kvrsch::cal::Date;

// The count comes from the record, so it is clamped: a negative one means an empty list, and one
// above the capacity cannot lead past the array.
bool listed(int32_t count, const int32_t *slots, int32_t capacity, int value) {
    int32_t n = std::clamp(count, 0, capacity);
    return std::find(slots, slots + n, value) != slots + n;
}

int64_t day_offset(const kvrsch_period_time &t) { return int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second; }

// Days 1-6 give 0, 7-13 give 1 and 28-31 give 4, so week 0 has only six days.
int week_of_month(const Date &d) { return d.mday / 7; }

struct Window {
    int64_t start = 0;
    int64_t stop = 0;
    bool candidate = false; // false when a list test failed
};

// Both ends lie on the day of the given time. A period from 22:00 to 06:00 therefore has its stop
// before its start and is not active at any time.
Window daily(const Date &d, const kvrsch_period &p) {
    return {d.midnight + day_offset(p.start), d.midnight + day_offset(p.stop), true};
}

int window_of(int64_t time, const Date &d, const kvrsch_period &p, Window &w) {
    const kvrsch_period_time &a = p.start;
    const kvrsch_period_time &b = p.stop;
    switch (p.repetition) {
    case KVRSCH_REPEAT_ONCE:
        w = {kvrsch::cal::build(a.year, a.month, a.day_in_month, a.hour, a.minute, a.second),
             kvrsch::cal::build(b.year, b.month, b.day_in_month, b.hour, b.minute, b.second), true};
        return KVRSCH_OK;
    case KVRSCH_REPEAT_MINUTE: {
        // Start of the current minute. At time 130 the base is 120, so seconds 5 to 20 give the
        // window 125 to 140, which is active.
        int64_t base = time - kvrsch::cal::floor_mod(time, 60);
        w = {base + a.second, base + b.second, true};
        return KVRSCH_OK;
    }
    case KVRSCH_REPEAT_HOUR: {
        int64_t base = time - kvrsch::cal::floor_mod(time, 3600);
        w = {base + int64_t{a.minute} * 60 + a.second, base + int64_t{b.minute} * 60 + b.second, true};
        return KVRSCH_OK;
    }
    case KVRSCH_REPEAT_DAY:
        w = daily(d, p);
        return KVRSCH_OK;
    case KVRSCH_REPEAT_WEEK:
        if (listed(p.day_count, p.days, KVRSCH_MAX_DAYS, d.wday))
            w = daily(d, p);
        return KVRSCH_OK;
    case KVRSCH_REPEAT_MONTH:
        // A start day selects a date range within the current month, and the week and day lists
        // are then not consulted. With -1 both lists must match instead, and an empty list matches
        // nothing.
        if (a.day_in_month != -1) {
            w = {kvrsch::cal::build(d.year, d.month, a.day_in_month, a.hour, a.minute, a.second),
                 kvrsch::cal::build(d.year, d.month, b.day_in_month, b.hour, b.minute, b.second), true};
        } else if (listed(p.week_count, p.weeks, KVRSCH_MAX_WEEKS, week_of_month(d)) &&
                   listed(p.day_count, p.days, KVRSCH_MAX_DAYS, d.wday)) {
            w = daily(d, p);
        }
        return KVRSCH_OK;
    case KVRSCH_REPEAT_YEAR:
        // All three lists must contain the current date, so leaving one empty keeps the period
        // inactive throughout the year.
        if (listed(p.month_count, p.months, KVRSCH_MAX_MONTHS, d.month) &&
            listed(p.week_count, p.weeks, KVRSCH_MAX_WEEKS, week_of_month(d)) &&
            listed(p.day_count, p.days, KVRSCH_MAX_DAYS, d.wday))
            w = daily(d, p);
        return KVRSCH_OK;
    default:
        // An unknown repetition is an error, whereas a failed list test returns OK with the window
        // left as no candidate.
        return KVRSCH_ERR_REPETITION;
    }
}

// A stop before the start leaves no second for which both tests hold.
int period_active(int64_t time, const Date &d, const kvrsch_period &p, Window &w, bool &active) {
    int rc = window_of(time, d, p, w);
    active = rc == KVRSCH_OK && w.candidate && w.start <= time && time <= w.stop;
    return rc;
}

} // namespace

extern "C" {

int kvrsch_period_is_active(int64_t time, const kvrsch_period *period, int64_t *window_start, int64_t *window_stop,
                            uint8_t *active) {
    if (window_start != nullptr)
        *window_start = 0;
    if (window_stop != nullptr)
        *window_stop = 0;
    if (active != nullptr)
        *active = 0;
    if (!kvrsch::cal::in_range(time))
        return KVRSCH_ERR_NOT_SUPPORTED;
    Window w;
    bool on = false;
    int rc = period_active(time, kvrsch::cal::breakdown(time), *period, w, on);
    if (!on)
        return rc;
    if (window_start != nullptr)
        *window_start = w.start;
    if (window_stop != nullptr)
        *window_stop = w.stop;
    if (active != nullptr)
        *active = 1;
    return KVRSCH_OK;
}

int kvrsch_schedule_is_active(int64_t time, const kvrsch_schedule *schedule, uint8_t *active) {
    *active = 0;
    if (!kvrsch::cal::in_range(time))
        return KVRSCH_ERR_NOT_SUPPORTED;
    if (schedule->enabled != 1 || schedule->periods == nullptr)
        return KVRSCH_OK;
    const Date d = kvrsch::cal::breakdown(time);
    for (int32_t i = 0; i < schedule->period_count; ++i) {
        Window w;
        bool on = false;
        if (int rc = period_active(time, d, schedule->periods[i], w, on))
            return rc;
        if (on) {
            *active = 1;
            return KVRSCH_OK;
        }
    }
    return KVRSCH_OK;
}

} // extern "C"
