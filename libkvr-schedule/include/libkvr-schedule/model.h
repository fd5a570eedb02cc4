#pragma once

// Schedule records and their JSON form.
#include <libkvr-schedule/errors.h>
#include <libkvr-schedule/export.h>

#include <stdint.h>

struct json_object;

KVRSCH_BEGIN_DECLS

enum kvrsch_repetition {
    KVRSCH_REPEAT_ONCE = 0,
    KVRSCH_REPEAT_MINUTE = 1,
    KVRSCH_REPEAT_HOUR = 2,
    KVRSCH_REPEAT_DAY = 3,
    KVRSCH_REPEAT_WEEK = 4,
    KVRSCH_REPEAT_MONTH = 5,
    KVRSCH_REPEAT_YEAR = 6,
};

#define KVRSCH_MAX_DAYS 7
#define KVRSCH_MAX_WEEKS 5
#define KVRSCH_MAX_MONTHS 12
#define KVRSCH_KEY_SIZE 64

// -1 in a field means "not used".
typedef struct kvrsch_period_time {
    int32_t second;       // 0-59
    int32_t minute;       // 0-59
    int32_t hour;         // 0-23
    int32_t day_in_week;  // 0-6, 0 = Sunday
    int32_t day_in_month; // 1-31
    int32_t week;         // 0-4, week of month
    int32_t month;        // 0-11, 0 = January
    int32_t year;         // 1970-2999
} kvrsch_period_time;

typedef struct kvrsch_period {
    int32_t repetition; // enum kvrsch_repetition
    kvrsch_period_time start;
    kvrsch_period_time stop;
    int32_t day_count;
    int32_t days[KVRSCH_MAX_DAYS]; // day of week, 0 = Sunday
    int32_t week_count;
    int32_t weeks[KVRSCH_MAX_WEEKS]; // week of month: day of month / 7
    int32_t month_count;
    int32_t months[KVRSCH_MAX_MONTHS];
} kvrsch_period;

typedef struct kvrsch_schedule {
    int32_t enabled; // only 1 lets the schedule be active
    int32_t period_count;
    kvrsch_period *periods; // owned by the schedule
    char key[KVRSCH_KEY_SIZE];
} kvrsch_schedule;

typedef struct kvrsch_moment_time {
    int32_t umpteenth; // kind of repeating moment; only 3 (weekly) is computed
    int32_t second;
    int32_t minute;
    int32_t hour;
    int32_t day; // day of week, 0 = Sunday
    int32_t week;
    int32_t month;
    int32_t year;
} kvrsch_moment_time;

typedef struct kvrsch_moment {
    int32_t type;          // 0 absolute, 1 repeating
    int64_t absolute_time; // UNIX seconds, type 0
    kvrsch_moment_time time;
    int32_t occurrence; // only 0 is computed
    kvrsch_moment_time relative_to_time; // stored and serialised only
    int32_t relative_to;                 // 0-5, stored and serialised only
} kvrsch_moment;

// Readers stop at the first problem and return its code; the record may
// then be partly filled and must not be used.
KVRSCH_API int kvrsch_period_time_from_json(kvrsch_period_time *time, struct json_object *obj);
KVRSCH_API int kvrsch_period_from_json(kvrsch_period *period, struct json_object *obj);
KVRSCH_API int kvrsch_moment_from_json(kvrsch_moment *moment, struct json_object *obj);

// Writers add their keys to an existing JSON object: 6 when memory runs
// out (also for a missing object), 2 when the target is not an object.
KVRSCH_API int kvrsch_period_time_to_json(const kvrsch_period_time *time, struct json_object *obj);
KVRSCH_API int kvrsch_period_to_json(const kvrsch_period *period, struct json_object *obj);
KVRSCH_API int kvrsch_moment_to_json(const kvrsch_moment *moment, struct json_object *obj);

// Sets enabled 0 and no periods; the key is left as it is.
KVRSCH_API int kvrsch_schedule_init(kvrsch_schedule *schedule);
KVRSCH_API int kvrsch_schedule_append(kvrsch_schedule *schedule, const kvrsch_period *period);
KVRSCH_API int kvrsch_schedule_free(kvrsch_schedule *schedule);
// The destination is treated as uninitialised: periods it held are not released.
KVRSCH_API int kvrsch_schedule_copy(kvrsch_schedule *dst, const kvrsch_schedule *src);

KVRSCH_END_DECLS
