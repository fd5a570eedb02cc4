// Period and schedule activity against timestamps computed by Python.
#include "period_builder.h"
#include "utc_oracle.h"

#include <libkvr-schedule/activity.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks whether periods and schedules are active at given UTC times, and which window a period
// reports. Most period tests build a table of probes and hand it to one checker, which turns the
// date texts into seconds in a single batch and compares the result code, the active flag and both
// window limits. The other tests call the library directly, to walk two weeks minute by minute or
// to provoke errors. Schedule tests use a small owner that builds a schedule from a list of
// periods and frees it at the end of its scope.
struct Probe {
    const char *what;
    kvrsch_period period;
    const char *time;
    bool active;
    const char *window_start; // only for active probes
    const char *window_stop;
};

void check(const std::vector<Probe> &probes) {
    std::vector<std::string> texts;
    for (const Probe &p : probes) {
        // Three texts for each probe, so probe i finds its time at 3 * i and its window at 3 * i +
        // 1 and 3 * i + 2.
        texts.push_back(p.time);
        // An inactive probe has null limits, and a std::string must not be built from null. Its
        // own time fills the two places to keep the stride of three; those results are not read.
        texts.push_back(p.active ? p.window_start : p.time);
        texts.push_back(p.active ? p.window_stop : p.time);
    }
    std::vector<int64_t> s = utc_seconds(texts);
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe &p = probes[i];
        // Start values that no probe expects, so an output the call leaves unwritten fails the
        // comparison. An inactive period must write 0 to both limits, not leave them alone.
        int64_t start = 77;
        int64_t stop = 77;
        uint8_t active = 7;
        // A failed ASSERT leaves this function at once, so the remaining probes of the table are
        // skipped, but the calling test goes on.
        ASSERT_EQ(kvrsch_period_is_active(s[3 * i], &p.period, &start, &stop, &active), 0) << p.what;
        EXPECT_EQ(active, p.active ? 1 : 0) << p.what << " at " << p.time;
        EXPECT_EQ(start, p.active ? s[3 * i + 1] : 0) << p.what << " at " << p.time;
        EXPECT_EQ(stop, p.active ? s[3 * i + 2] : 0) << p.what << " at " << p.time;
    }
}

TEST(PeriodActivity, DailyWindowIncludesBothLimits) {
    // Both limits belong to the window: 18:00:00 is still active and 18:00:01 is not. The 1969
    // probe covers negative seconds, where a division that rounds toward zero would pick the wrong
    // day.
    const kvrsch_period day = period(KVRSCH_REPEAT_DAY, at(8, 0, 0), at(18, 0, 0));
    const char *s = "2024-03-04 08:00:00";
    const char *e = "2024-03-04 18:00:00";
    check({
        {"second before start", day, "2024-03-04 07:59:59", false, nullptr, nullptr},
        {"start", day, "2024-03-04 08:00:00", true, s, e},
        {"inside", day, "2024-03-04 12:34:56", true, s, e},
        {"stop", day, "2024-03-04 18:00:00", true, s, e},
        {"second after stop", day, "2024-03-04 18:00:01", false, nullptr, nullptr},
        {"every day alike", day, "2024-03-10 08:00:00", true, "2024-03-10 08:00:00", "2024-03-10 18:00:00"},
        {"before 1970", day, "1969-12-31 09:00:00", true, "1969-12-31 08:00:00", "1969-12-31 18:00:00"},
    });
}

TEST(PeriodActivity, EachRepetition) {
    // Months count from 0, so 6 is July. This window is fixed in time: it runs across midnights
    // and does not come back a year later.
    const kvrsch_period once =
        period(KVRSCH_REPEAT_ONCE, on(2024, 6, 1, 10, 0, 0), on(2024, 6, 3, 12, 30, 0)); // July
    const char *os = "2024-07-01 10:00:00";
    const char *oe = "2024-07-03 12:30:00";
    // A field of -1 is taken from the asked time. At 13:45:10 the limits become 13:45:10 and
    // 13:45:20, and the hourly period below fills in its hour in the same way.
    const kvrsch_period minute = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 10), at(-1, -1, 20));
    const kvrsch_period hour = period(KVRSCH_REPEAT_HOUR, at(-1, 15, 0), at(-1, 44, 59));
    // The day list is tested against the asked day, and the window is that day's own 08:00 to
    // 18:00, so Saturday and Sunday have none.
    const kvrsch_period week = period(KVRSCH_REPEAT_WEEK, at(8, 0, 0), at(18, 0, 0), kWorkdays);
    // With a day of the month in both limits and no day or week list, the window is one unbroken
    // span from the 1st to the 15th, not a window for each day.
    const kvrsch_period first_half = period(KVRSCH_REPEAT_MONTH, on(-1, -1, 1, 0, 0, 0), on(-1, -1, 15, 23, 59, 59));
    // Day 31 is kept even in shorter months and spills into the next one: February 2024 has 29
    // days, so its stop falls on March 2.
    const kvrsch_period to_31 = period(KVRSCH_REPEAT_MONTH, on(-1, -1, 1, 0, 0, 0), on(-1, -1, 31, 23, 59, 59));
    check({
        {"once, second before", once, "2024-07-01 09:59:59", false, nullptr, nullptr},
        {"once, start", once, "2024-07-01 10:00:00", true, os, oe},
        {"once, across days", once, "2024-07-02 00:00:00", true, os, oe},
        {"once, stop", once, "2024-07-03 12:30:00", true, os, oe},
        {"once, second after", once, "2024-07-03 12:30:01", false, nullptr, nullptr},
        {"once, a year later", once, "2025-07-02 00:00:00", false, nullptr, nullptr},

        {"minute, second before", minute, "2024-03-04 13:45:09", false, nullptr, nullptr},
        {"minute, start", minute, "2024-03-04 13:45:10", true, "2024-03-04 13:45:10", "2024-03-04 13:45:20"},
        {"minute, stop", minute, "2024-03-04 13:45:20", true, "2024-03-04 13:45:10", "2024-03-04 13:45:20"},
        {"minute, second after", minute, "2024-03-04 13:45:21", false, nullptr, nullptr},

        {"hour, second before", hour, "2024-03-04 13:14:59", false, nullptr, nullptr},
        {"hour, start", hour, "2024-03-04 13:15:00", true, "2024-03-04 13:15:00", "2024-03-04 13:44:59"},
        {"hour, stop", hour, "2024-03-04 23:44:59", true, "2024-03-04 23:15:00", "2024-03-04 23:44:59"},
        {"hour, second after", hour, "2024-03-04 13:45:00", false, nullptr, nullptr},

        {"week, Monday", week, "2024-03-04 08:00:00", true, "2024-03-04 08:00:00", "2024-03-04 18:00:00"},
        {"week, Friday stop", week, "2024-03-08 18:00:00", true, "2024-03-08 08:00:00", "2024-03-08 18:00:00"},
        {"week, Saturday", week, "2024-03-09 12:00:00", false, nullptr, nullptr},
        {"week, Sunday", week, "2024-03-10 12:00:00", false, nullptr, nullptr},

        {"month, day before", first_half, "2024-03-31 23:59:59", false, nullptr, nullptr},
        {"month, first", first_half, "2024-04-01 00:00:00", true, "2024-04-01 00:00:00", "2024-04-15 23:59:59"},
        {"month, fifteenth", first_half, "2024-04-15 23:59:59", true, "2024-04-01 00:00:00", "2024-04-15 23:59:59"},
        {"month, sixteenth", first_half, "2024-04-16 00:00:00", false, nullptr, nullptr},
        // Built with the calendar's carry: April 31 is May 1.
        {"month, day 31 of April", to_31, "2024-04-30 23:59:59", true, "2024-04-01 00:00:00", "2024-05-01 23:59:59"},
        {"month, February 29", to_31, "2024-02-29 12:00:00", true, "2024-02-01 00:00:00", "2024-03-02 23:59:59"},
    });
}

TEST(PeriodActivity, WeekOfMonthIsDayDividedBySeven) {
    // Every day of the week, so only the week list decides.
    const kvrsch_period w0 = period(KVRSCH_REPEAT_MONTH, at(0, 0, 0), at(23, 59, 59), kEveryDay, {0});
    // Days 7 to 13 divide to 1. Week 0 is therefore one day shorter than this one, since it holds
    // just days 1 to 6.
    const kvrsch_period w1 = period(KVRSCH_REPEAT_MONTH, at(0, 0, 0), at(23, 59, 59), kEveryDay, {1});
    // 28 / 7 is 4 and 27 / 7 is 3, so this last week covers day 28 to the end of the month, at
    // most four days.
    const kvrsch_period w4 = period(KVRSCH_REPEAT_MONTH, at(0, 0, 0), at(23, 59, 59), kEveryDay, {4});
    // Weekday and week must both match. Monday April 8 fails because 8 / 7 is 1, and Tuesday April
    // 2 fails on the weekday although 2 / 7 is 0.
    const kvrsch_period first_monday = period(KVRSCH_REPEAT_MONTH, at(9, 0, 0), at(17, 0, 0), {1}, {0});
    check({
        {"day 1 is week 0", w0, "2024-04-01 12:00:00", true, "2024-04-01 00:00:00", "2024-04-01 23:59:59"},
        {"day 6 is week 0", w0, "2024-04-06 12:00:00", true, "2024-04-06 00:00:00", "2024-04-06 23:59:59"},
        {"day 7 is not week 0", w0, "2024-04-07 12:00:00", false, nullptr, nullptr},
        {"day 6 is not week 1", w1, "2024-04-06 23:59:59", false, nullptr, nullptr},
        {"day 7 is week 1", w1, "2024-04-07 00:00:00", true, "2024-04-07 00:00:00", "2024-04-07 23:59:59"},
        {"day 13 is week 1", w1, "2024-04-13 23:59:59", true, "2024-04-13 00:00:00", "2024-04-13 23:59:59"},
        {"day 14 is not week 1", w1, "2024-04-14 00:00:00", false, nullptr, nullptr},
        {"day 27 is not week 4", w4, "2024-07-27 12:00:00", false, nullptr, nullptr},
        {"day 28 is week 4", w4, "2024-07-28 12:00:00", true, "2024-07-28 00:00:00", "2024-07-28 23:59:59"},
        {"day 31 is week 4", w4, "2024-12-31 12:00:00", true, "2024-12-31 00:00:00", "2024-12-31 23:59:59"},
        {"Monday on day 1", first_monday, "2024-04-01 09:00:00", true, "2024-04-01 09:00:00", "2024-04-01 17:00:00"},
        {"Monday on day 2", first_monday, "2024-09-02 17:00:00", true, "2024-09-02 09:00:00", "2024-09-02 17:00:00"},
        {"Monday on day 8", first_monday, "2024-04-08 12:00:00", false, nullptr, nullptr},
        {"Tuesday on day 2", first_monday, "2024-04-02 12:00:00", false, nullptr, nullptr},
        {"Monday after the window", first_monday, "2024-07-01 17:00:01", false, nullptr, nullptr},
    });
}

TEST(PeriodActivity, YearlyNeedsMonthWeekAndDay) {
    // The last list holds months counted from 0, so {6} is July. Each inactive probe for this
    // period breaks exactly one of the three conditions: the month, the week or the weekday.
    const kvrsch_period july_first_monday =
        period(KVRSCH_REPEAT_YEAR, at(9, 0, 0), at(17, 0, 0), {1}, {0}, {6});
    // All weekdays and all weeks from 0 to 4 are listed, so the month alone decides the day.
    // December 31 needs week 4, since 31 / 7 is 4.
    const kvrsch_period winter = period(KVRSCH_REPEAT_YEAR, at(10, 0, 0), at(11, 0, 0), kEveryDay, {0, 1, 2, 3, 4}, {0, 11});
    check({
        {"July, week 0, Monday", july_first_monday, "2024-07-01 12:00:00", true, "2024-07-01 09:00:00",
         "2024-07-01 17:00:00"},
        {"April, week 0, Monday", july_first_monday, "2024-04-01 12:00:00", false, nullptr, nullptr},
        {"July, week 1, Monday", july_first_monday, "2024-07-08 12:00:00", false, nullptr, nullptr},
        {"July, week 0, Saturday", july_first_monday, "2024-07-06 12:00:00", false, nullptr, nullptr},
        {"December 31", winter, "2024-12-31 10:00:00", true, "2024-12-31 10:00:00", "2024-12-31 11:00:00"},
        {"January 6", winter, "2025-01-06 11:00:00", true, "2025-01-06 10:00:00", "2025-01-06 11:00:00"},
        {"July", winter, "2024-07-01 10:30:00", false, nullptr, nullptr},
    });
}

TEST(PeriodActivity, StopBeforeStartIsNeverActive) {
    // Both limits are placed on the asked day, so the window does not wrap past midnight. At 23:30
    // the stop of 06:00 is already over, and at 05:00 the start of 22:00 is still to come.
    const kvrsch_period night = period(KVRSCH_REPEAT_DAY, at(22, 0, 0), at(6, 0, 0));
    // The same holds inside a minute: neither second 55 nor second 5 lies in a window from 50 to
    // 10.
    const kvrsch_period minute = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 50), at(-1, -1, 10));
    check({
        {"at the start", night, "2024-03-04 22:00:00", false, nullptr, nullptr},
        {"late evening", night, "2024-03-04 23:30:00", false, nullptr, nullptr},
        {"early morning", night, "2024-03-05 05:00:00", false, nullptr, nullptr},
        {"minute, at 55", minute, "2024-03-04 10:00:55", false, nullptr, nullptr},
        {"minute, at 05", minute, "2024-03-04 10:00:05", false, nullptr, nullptr},
    });
}

TEST(PeriodActivity, WorkWeekGivesTenWindowsOf601Minutes) {
    const kvrsch_period week = period(KVRSCH_REPEAT_WEEK, at(8, 0, 0), at(18, 0, 0), kWorkdays);
    // A Sunday at midnight, so the 14 days hold two whole work weeks and t - sunday gives the
    // position within a day directly.
    const int64_t sunday = utc_second("2024-03-03 00:00:00");
    constexpr int64_t kDay = 86400;
    // One entry for each run of active minutes, holding its length.
    std::vector<int> minutes;
    bool was = false;
    for (int64_t t = sunday; t < sunday + 14 * kDay; t += 60) {
        int64_t start = 0;
        int64_t stop = 0;
        uint8_t active = 0;
        ASSERT_EQ(kvrsch_period_is_active(t, &week, &start, &stop, &active), 0);
        if (active) {
            // Takes off the seconds since the day began, which gives the midnight that the
            // expected limits are counted from. This must hold at every active minute, not just at
            // the edges.
            int64_t midnight = t - (t - sunday) % kDay;
            ASSERT_EQ(start, midnight + 8 * 3600);
            ASSERT_EQ(stop, midnight + 18 * 3600);
            // The step from inactive to active opens a new entry. It also ensures that back()
            // below has an element to count in.
            if (!was)
                minutes.push_back(0);
            ++minutes.back();
        }
        was = active;
    }
    // Ten workdays, each with 10 * 60 + 1 = 601 active minutes, because 08:00 and 18:00 both
    // count. The parentheses matter: braces would make a vector of the two numbers 10 and 601.
    EXPECT_EQ(minutes, std::vector<int>(10, 601));
}

TEST(PeriodActivity, UnknownRepetitionFailsAndClearsOutputs) {
    for (int repetition : {-1, 7, 1000}) {
        kvrsch_period p = period(repetition, at(0, 0, 0), at(23, 59, 59));
        // Values other than 0 beforehand, so the zeros below prove that a failing call clears its
        // outputs and does not leave old ones for a caller who ignores the code.
        int64_t start = 5;
        int64_t stop = 5;
        uint8_t active = 1;
        EXPECT_EQ(kvrsch_period_is_active(1700000000, &p, &start, &stop, &active), 43) << repetition;
        EXPECT_EQ(active, 0);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(stop, 0);
    }
    // The two window limits are optional: null for both still gives the active flag.
    kvrsch_period always = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 0), at(-1, -1, 59));
    uint8_t active = 0;
    EXPECT_EQ(kvrsch_period_is_active(1700000000, &always, nullptr, nullptr, &active), 0);
    EXPECT_EQ(active, 1);
}

// Times the calendar cannot break down are refused, never overflowed.
TEST(PeriodActivity, TimesOutsideTheCalendarAreRefused) {
    const kvrsch_period always = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 0), at(-1, -1, 59));
    // The inner two values lie one second outside the calendar on either side, next to the limits
    // accepted below. The outer two would overflow in careless arithmetic.
    for (int64_t time : {INT64_MIN, int64_t{-62135596801}, int64_t{253402300800}, INT64_MAX}) {
        int64_t start = 5;
        int64_t stop = 5;
        uint8_t active = 1;
        EXPECT_EQ(kvrsch_period_is_active(time, &always, &start, &stop, &active), KVRSCH_ERR_NOT_SUPPORTED) << time;
        EXPECT_EQ(active, 0);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(stop, 0);
    }
    // The first and the last second are still days of the calendar.
    for (int64_t time : {int64_t{-62135596800}, int64_t{253402300799}}) {
        uint8_t active = 0;
        EXPECT_EQ(kvrsch_period_is_active(time, &always, nullptr, nullptr, &active), 0) << time;
        EXPECT_EQ(active, 1) << time;
    }
}

// Owns a schedule for one scope: the constructor initialises and fills it, the destructor frees
// it. Copying is deleted because two owners would free the same schedule.
struct ScheduleOf {
    explicit ScheduleOf(std::initializer_list<kvrsch_period> periods = {}, int enabled = 1) {
        kvrsch_schedule_init(&s);
        // Set after the init call, so that what init stores there cannot replace the value a test
        // asks for.
        s.enabled = enabled;
        // EXPECT is used because a fatal googletest assertion returns from its function, which
        // does not compile in a constructor.
        for (const kvrsch_period &p : periods)
            EXPECT_EQ(kvrsch_schedule_append(&s, &p), 0);
    }
    ScheduleOf(const ScheduleOf &) = delete;
    ScheduleOf &operator=(const ScheduleOf &) = delete;
    ~ScheduleOf() { kvrsch_schedule_free(&s); }
    kvrsch_schedule s{};
};

TEST(ScheduleActivity, EnabledMustBeOne) {
    const kvrsch_period always = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 0), at(-1, -1, 59));
    // Other values than 1 switch the schedule off without an error: 2 and -1 give code 0 and
    // inactive, although C would count them as true.
    for (int enabled : {0, 2, -1, 1}) {
        ScheduleOf sch({always}, enabled);
        uint8_t active = 9;
        EXPECT_EQ(kvrsch_schedule_is_active(1700000000, &sch.s, &active), 0);
        EXPECT_EQ(active, enabled == 1 ? 1 : 0) << "enabled " << enabled;
    }
}

TEST(ScheduleActivity, TimesOutsideTheCalendarAreRefused) {
    ScheduleOf sch({period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 0), at(-1, -1, 59))});
    for (int64_t time : {INT64_MIN, INT64_MAX}) {
        // Starts at 9 so that the 0 expected after the refusal must have been written by the call.
        uint8_t active = 9;
        EXPECT_EQ(kvrsch_schedule_is_active(time, &sch.s, &active), KVRSCH_ERR_NOT_SUPPORTED) << time;
        EXPECT_EQ(active, 0);
    }
}

TEST(ScheduleActivity, FirstActivePeriodEndsTheScanAndErrorsStopIt) {
    const int64_t monday_noon = utc_second("2024-03-04 12:00:00");
    const kvrsch_period morning = period(KVRSCH_REPEAT_DAY, at(6, 0, 0), at(7, 0, 0));
    const kvrsch_period workday = period(KVRSCH_REPEAT_WEEK, at(8, 0, 0), at(18, 0, 0), kWorkdays);
    // Repetition 9 is unknown and gives 43 when evaluated, which reveals whether the scan reached
    // this period.
    const kvrsch_period broken = period(9, at(0, 0, 0), at(0, 0, 0));
    // Order decides the outcome. With the workday first the scan ends there and the broken period
    // does not matter; after the inactive morning it is reached, and its error becomes the result.
    struct {
        const char *what;
        ScheduleOf schedule;
        int code;
        uint8_t active;
    } cases[] = {
        {"no periods", ScheduleOf(), 0, 0},
        {"none active", ScheduleOf({morning}), 0, 0},
        {"second active", ScheduleOf({morning, workday}), 0, 1},
        {"broken period after the active one", ScheduleOf({workday, broken}), 0, 1},
        {"broken period first", ScheduleOf({broken, workday}), 43, 0},
        {"broken after an inactive one", ScheduleOf({morning, broken}), 43, 0},
    };
    // By reference, since the schedule inside each case cannot be copied.
    for (auto &c : cases) {
        uint8_t active = 9;
        EXPECT_EQ(kvrsch_schedule_is_active(monday_noon, &c.schedule.s, &active), c.code) << c.what;
        EXPECT_EQ(active, c.active) << c.what;
    }
}

} // namespace
