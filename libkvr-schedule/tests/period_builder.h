/*
 * Builds period records for the test tables from plain arguments, where -1 marks a time field left
 * open and the optional day, week and month lists are copied into the record's arrays.
 */
#pragma once

// Short ways to write periods in test tables.
#include <libkvr-schedule/model.h>

#include <initializer_list>

inline kvrsch_period_time at(int hour, int minute, int second) { return {second, minute, hour, -1, -1, -1, -1, -1}; }

// The month is stored as given, so callers pass it in the record's own numbering.
inline kvrsch_period_time on(int year, int month, int day_in_month, int hour, int minute, int second) {
    return {second, minute, hour, -1, day_in_month, -1, month, year};
}

inline kvrsch_period period(int repetition, kvrsch_period_time start, kvrsch_period_time stop,
                            std::initializer_list<int> days = {}, std::initializer_list<int> weeks = {},
                            std::initializer_list<int> months = {}) {
    // Zeroing sets the three counts to 0, which the loops below use as the next free index.
    kvrsch_period p{};
    p.repetition = repetition;
    p.start = start;
    p.stop = stop;
    for (int d : days)
        p.days[p.day_count++] = d;
    for (int w : weeks)
        p.weeks[p.week_count++] = w;
    for (int m : months)
        p.months[p.month_count++] = m;
    return p;
}

inline const std::initializer_list<int> kWorkdays = {1, 2, 3, 4, 5};
inline const std::initializer_list<int> kEveryDay = {0, 1, 2, 3, 4, 5, 6};
