// Next and past occurrences of moments against timestamps computed by Python.
#include "utc_oracle.h"

#include <libkvr-schedule/activity.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the next and past occurrence of a moment and the seconds until the next one. A helper
// builds a valid weekly moment, which the tests use as it is or spoil one field at a time.
// Expected dates are written as UTC texts and converted in one batch, while the refusals are
// compared by code. Each table row goes through all three library calls, so they must agree on
// what they accept and on the occurrence they find.
kvrsch_moment weekly(int day, int hour, int minute, int second) {
    kvrsch_moment m{};
    m.type = 1;
    m.time = {3, second, minute, hour, day, 0, 0, 2024};
    m.occurrence = 0;
    return m;
}

TEST(Moment, AbsoluteIsItsOwnNextAndPast) {
    kvrsch_moment m{};
    m.type = 0;
    m.absolute_time = 1717243200;
    // Asked before, at and after the moment. The last gives 1717243200 - 4000000000 = -2282756800
    // seconds, which is negative and too large for 32 bits.
    for (int64_t asked : {int64_t{0}, int64_t{1717243200}, int64_t{4000000000}}) {
        int64_t next = 0;
        int64_t past = 0;
        int64_t seconds = 0;
        ASSERT_EQ(kvrsch_moment_get_next_occurence_from_time(asked, &m, &next), 0);
        ASSERT_EQ(kvrsch_moment_get_past_occurrence_from_time(asked, &m, &past), 0);
        ASSERT_EQ(kvrsch_moment_calculate_from_time(asked, &m, &seconds), 0);
        EXPECT_EQ(next, 1717243200);
        EXPECT_EQ(past, 1717243200);
        EXPECT_EQ(seconds, 1717243200 - asked);
    }
}

// A weekly moment asked at a time the calendar cannot break down, and an
// absolute moment (any 64-bit time a request holds) too far from now for
// the seconds to it: refused, never overflowed.
TEST(Moment, TimesOutsideTheCalendarAreRefused) {
    kvrsch_moment absolute{};
    absolute.type = 0;
    for (int64_t when : {INT64_MIN, INT64_MAX}) {
        // Subtracting the asked time from INT64_MIN would overflow, so the distance must be
        // refused before it is calculated.
        absolute.absolute_time = when;
        int64_t seconds = 0;
        EXPECT_EQ(kvrsch_moment_calculate_from_time(1717243200, &absolute, &seconds), KVRSCH_ERR_NOT_SUPPORTED)
            << when;
    }
    // The moment itself is valid here, so the refusal can come from the asked time alone.
    const kvrsch_moment monday9 = weekly(1, 9, 0, 0);
    for (int64_t asked : {INT64_MIN, INT64_MAX}) {
        int64_t out = 0;
        EXPECT_EQ(kvrsch_moment_get_next_occurence_from_time(asked, &monday9, &out), KVRSCH_ERR_NOT_SUPPORTED);
        EXPECT_EQ(kvrsch_moment_get_past_occurrence_from_time(asked, &monday9, &out), KVRSCH_ERR_NOT_SUPPORTED);
        EXPECT_EQ(kvrsch_moment_calculate_from_time(asked, &monday9, &out), KVRSCH_ERR_NOT_SUPPORTED);
    }
}

TEST(Moment, WeeklyNextAndPast) {
    struct Case {
        const char *what;
        kvrsch_moment moment;
        const char *asked;
        const char *next;
        const char *past;
    };
    const kvrsch_moment monday9 = weekly(1, 9, 0, 0);
    // The candidate lies in the Sunday to Saturday week of the asked time. On Sunday March 10 that
    // is Monday March 11, already the next one, and the past one is a week earlier. On Saturday
    // March 9 it is March 4, so the next one is a week later. An exact hit is both next and past.
    const std::vector<Case> cases = {
        {"exactly at the moment", monday9, "2024-03-04 09:00:00", "2024-03-04 09:00:00", "2024-03-04 09:00:00"},
        {"one second after", monday9, "2024-03-04 09:00:01", "2024-03-11 09:00:00", "2024-03-04 09:00:00"},
        {"one second before", monday9, "2024-03-04 08:59:59", "2024-03-04 09:00:00", "2024-02-26 09:00:00"},
        {"on the Sunday before", monday9, "2024-03-10 12:00:00", "2024-03-11 09:00:00", "2024-03-04 09:00:00"},
        {"on the Saturday after", monday9, "2024-03-09 20:00:00", "2024-03-11 09:00:00", "2024-03-04 09:00:00"},
        {"Sunday moment across a month", weekly(0, 23, 0, 0), "2024-04-01 08:00:00", "2024-04-07 23:00:00",
         "2024-03-31 23:00:00"},
        {"Friday moment across a year", weekly(5, 18, 30, 15), "2024-12-31 10:00:00", "2025-01-03 18:30:15",
         "2024-12-27 18:30:15"},
    };
    std::vector<std::string> texts;
    // Each case adds three texts in the order asked, next, past, which the indexes 3 * i to 3 * i
    // + 2 below rely on.
    for (const Case &c : cases) {
        texts.push_back(c.asked);
        texts.push_back(c.next);
        texts.push_back(c.past);
    }
    std::vector<int64_t> s = utc_seconds(texts);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        int64_t next = 0;
        int64_t past = 0;
        // Starts at -1 because the case exactly at the moment expects 0, which an untouched zero
        // would also satisfy.
        int64_t seconds = -1;
        ASSERT_EQ(kvrsch_moment_get_next_occurence_from_time(s[3 * i], &c.moment, &next), 0) << c.what;
        ASSERT_EQ(kvrsch_moment_get_past_occurrence_from_time(s[3 * i], &c.moment, &past), 0) << c.what;
        ASSERT_EQ(kvrsch_moment_calculate_from_time(s[3 * i], &c.moment, &seconds), 0) << c.what;
        EXPECT_EQ(next, s[3 * i + 1]) << c.what;
        EXPECT_EQ(past, s[3 * i + 2]) << c.what;
        EXPECT_EQ(seconds, s[3 * i + 1] - s[3 * i]) << c.what;
    }
}

TEST(Moment, UnsupportedKindsAndOccurrences) {
    struct Case {
        const char *what;
        int type;
        int umpteenth;
        int occurrence;
        int code;
    };
    // Kinds 0 to 5 other than 3 are known but not computed and give 2, while kinds from 6 up give
    // 4. The last row has two faults and expects 2, which fixes that occurrence 1 is refused
    // before the kind is looked at.
    const Case cases[] = {
        {"kind 0", 1, 0, 0, 2},       {"kind 1", 1, 1, 0, 2},        {"kind 2", 1, 2, 0, 2},
        {"kind 4", 1, 4, 0, 2},       {"kind 5", 1, 5, 0, 2},        {"kind 6", 1, 6, 0, 4},
        {"kind 99", 1, 99, 0, 4},     {"occurrence 1", 1, 3, 1, 2},  {"occurrence 2", 1, 3, 2, 3},
        {"occurrence -1", 1, 3, -1, 3}, {"type 2", 2, 3, 0, 1},      {"type -1", -1, 3, 0, 1},
        {"occurrence before kind", 1, 99, 1, 2},
    };
    for (const Case &c : cases) {
        // Starts from a valid moment, so the fields replaced below are the sole reason for a
        // refusal.
        kvrsch_moment m = weekly(1, 9, 0, 0);
        m.type = c.type;
        m.time.umpteenth = c.umpteenth;
        m.occurrence = c.occurrence;
        int64_t out = 0;
        EXPECT_EQ(kvrsch_moment_get_next_occurence_from_time(1709542800, &m, &out), c.code) << c.what;
        EXPECT_EQ(kvrsch_moment_get_past_occurrence_from_time(1709542800, &m, &out), c.code) << c.what;
        EXPECT_EQ(kvrsch_moment_calculate_from_time(1709542800, &m, &out), c.code) << c.what;
    }
}

} // namespace
