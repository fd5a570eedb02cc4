#pragma once

// Activity of periods and schedules, occurrences of moments.
//
// Times are signed seconds broken down with the UTC calendar; callers that
// want wall-clock schedules pass local time expressed as if it were UTC.
// Times before 0001-01-01 or after 9999-12-31 are refused with
// KVRSCH_ERR_NOT_SUPPORTED, as is a next occurrence outside them when the
// seconds to it are asked for.
#include <libkvr-schedule/errors.h>
#include <libkvr-schedule/export.h>
#include <libkvr-schedule/model.h>

#include <stdint.h>

KVRSCH_BEGIN_DECLS

// The window outputs are optional; they are 0 unless the period is active.
KVRSCH_API int kvrsch_period_is_active(int64_t time, const kvrsch_period *period, int64_t *window_start,
                                       int64_t *window_stop, uint8_t *active);
KVRSCH_API int kvrsch_schedule_is_active(int64_t time, const kvrsch_schedule *schedule, uint8_t *active);

KVRSCH_API int kvrsch_moment_get_next_occurence_from_time(int64_t time, const kvrsch_moment *moment, int64_t *next);
KVRSCH_API int kvrsch_moment_get_past_occurrence_from_time(int64_t time, const kvrsch_moment *moment, int64_t *past);
// Seconds from the given time to the next occurrence.
KVRSCH_API int kvrsch_moment_calculate_from_time(int64_t time, const kvrsch_moment *moment, int64_t *seconds);

KVRSCH_END_DECLS
