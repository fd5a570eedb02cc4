#pragma once

// Result codes shared by every function of the library that returns an int.
enum kvrsch_error {
    KVRSCH_OK = 0,
    KVRSCH_ERR_MOMENT_TYPE = 1,
    KVRSCH_ERR_NOT_SUPPORTED = 2,
    KVRSCH_ERR_MOMENT_OCCURRENCE = 3,
    KVRSCH_ERR_RELATIVE_TO = 4,
    KVRSCH_ERR_NO_MEMORY = 6,
    // + index of "umpteenth", "second", "minute", "hour", "day", "week", "month", "year"
    KVRSCH_ERR_MOMENT_TIME_KEY = 7,
    // + index of "type", "time", "occurrence", "relative_to_time", "relative_to"
    KVRSCH_ERR_MOMENT_KEY = 15,
    KVRSCH_ERR_SECOND = 20,
    KVRSCH_ERR_MINUTE = 21,
    KVRSCH_ERR_HOUR = 22,
    KVRSCH_ERR_DAY_IN_WEEK = 23,
    KVRSCH_ERR_DAY_IN_MONTH = 24,
    KVRSCH_ERR_MOMENT_WEEK = 25,
    KVRSCH_ERR_PERIOD_WEEK = 26,
    KVRSCH_ERR_MONTH = 27,
    KVRSCH_ERR_YEAR = 28,
    // + index of "repetition", "start", "stop", "days", "weeks", "months"
    KVRSCH_ERR_PERIOD_KEY = 29,
    // + index of "second", "minute", "hour", "day_in_week", "day_in_month", "week", "month", "year"
    KVRSCH_ERR_PERIOD_TIME_KEY = 35,
    KVRSCH_ERR_REPETITION = 43,
    KVRSCH_ERR_TOO_MANY_DAYS = 44,
    KVRSCH_ERR_TOO_MANY_WEEKS = 45,
    KVRSCH_ERR_TOO_MANY_MONTHS = 46,
    KVRSCH_ERR_THREAD_CREATE = 47,
    KVRSCH_ERR_THREAD_DETACH = 48,
    KVRSCH_ERR_LOCK_INIT = 49,
    KVRSCH_ERR_TOO_MANY_HANDLERS = 50,
};
