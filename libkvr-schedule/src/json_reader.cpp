// Readers of the period and moment JSON forms. The check order is part of
// the contract: callers report the first code found.
#include <libkvr-schedule/model.h>

#include <json-c/json.h>

#include <array>
#include <cstddef>

namespace {

// The order fixes the error codes: find_all adds the index to its first code, so a period time
// without "hour" gives KVRSCH_ERR_PERIOD_TIME_KEY + 2. The readers pick values by the same index,
// so a reordering has to change both places.
constexpr std::array kPeriodTimeKeys{"second", "minute", "hour", "day_in_week", "day_in_month", "week", "month", "year"};
constexpr std::array kPeriodKeys{"repetition", "start", "stop", "days", "weeks", "months"};
constexpr std::array kMomentTimeKeys{"umpteenth", "second", "minute", "hour", "day", "week", "month", "year"};
// Not handed to find_all, because an absolute moment needs just the first two keys. The offsets in
// kvrsch_moment_from_json follow this order.
constexpr std::array kMomentKeys{"type", "time", "occurrence", "relative_to_time", "relative_to"};

// Finds every key or returns first_code + the index of the first one missing.
template <size_t N>
int find_all(json_object *obj, const std::array<const char *, N> &keys, int first_code,
             std::array<json_object *, N> &values) {
    for (size_t i = 0; i < N; ++i) {
        // A key holding JSON null counts as found and leaves a null pointer in values;
        // json_object_get_int reads that as 0.
        if (!json_object_object_get_ex(obj, keys[i], &values[i]))
            return first_code + static_cast<int>(i);
    }
    return KVRSCH_OK;
}

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// A list is stored entry by entry; its length is checked before any entry.
// Something that is not an array counts as the key missing: json-c aborts
// on array calls made on other types.
int read_list(json_object *list, int missing_code, int32_t capacity, int too_long_code, int32_t high,
              int bad_entry_code, int32_t &count, int32_t *slots) {
    if (!json_object_is_type(list, json_type_array))
        return missing_code;
    size_t length = json_object_array_length(list);
    // Compared as size_t, before the cast to int32_t, so that a huge length cannot wrap into a
    // small count.
    if (length > static_cast<size_t>(capacity))
        return too_long_code;
    count = static_cast<int32_t>(length);
    for (size_t i = 0; i < length; ++i) {
        // An entry is stored before it is checked, so after a bad entry count already holds the
        // full length while later slots keep their former contents. The list is complete only on
        // KVRSCH_OK.
        slots[i] = json_object_get_int(json_object_array_get_idx(list, i));
        if (!in_range(slots[i], 0, high))
            return bad_entry_code;
    }
    return KVRSCH_OK;
}

// Checks each ranged field right after reading it, so on an error the later fields keep their
// former values. There is no -1 wildcard for these fields, unlike in a period time. umpteenth is
// stored as it comes; weekly_candidate checks it later.
int read_moment_time(kvrsch_moment_time &t, json_object *obj) {
    std::array<json_object *, kMomentTimeKeys.size()> v{};
    if (int rc = find_all(obj, kMomentTimeKeys, KVRSCH_ERR_MOMENT_TIME_KEY, v))
        return rc;
    t.umpteenth = json_object_get_int(v[0]);
    t.second = json_object_get_int(v[1]);
    if (!in_range(t.second, 0, 59))
        return KVRSCH_ERR_SECOND;
    t.minute = json_object_get_int(v[2]);
    if (!in_range(t.minute, 0, 59))
        return KVRSCH_ERR_MINUTE;
    t.hour = json_object_get_int(v[3]);
    if (!in_range(t.hour, 0, 23))
        return KVRSCH_ERR_HOUR;
    t.day = json_object_get_int(v[4]);
    if (!in_range(t.day, 0, 6))
        return KVRSCH_ERR_DAY_IN_WEEK;
    t.week = json_object_get_int(v[5]);
    if (!in_range(t.week, 0, 52))
        return KVRSCH_ERR_MOMENT_WEEK;
    t.month = json_object_get_int(v[6]);
    if (!in_range(t.month, 0, 11))
        return KVRSCH_ERR_MONTH;
    t.year = json_object_get_int(v[7]);
    if (!in_range(t.year, 1970, 2999))
        return KVRSCH_ERR_YEAR;
    return KVRSCH_OK;
}

} // namespace

extern "C" {

// Stores all eight values before the first check, so a refused time still overwrites the record.
// The checks then run in field order: second 75 together with hour 30 gives KVRSCH_ERR_SECOND.
// Each field also accepts -1.
int kvrsch_period_time_from_json(kvrsch_period_time *t, json_object *obj) {
    std::array<json_object *, kPeriodTimeKeys.size()> v{};
    if (int rc = find_all(obj, kPeriodTimeKeys, KVRSCH_ERR_PERIOD_TIME_KEY, v))
        return rc;
    t->second = json_object_get_int(v[0]);
    t->minute = json_object_get_int(v[1]);
    t->hour = json_object_get_int(v[2]);
    t->day_in_week = json_object_get_int(v[3]);
    t->day_in_month = json_object_get_int(v[4]);
    t->week = json_object_get_int(v[5]);
    t->month = json_object_get_int(v[6]);
    t->year = json_object_get_int(v[7]);

    if (!in_range(t->second, -1, 59))
        return KVRSCH_ERR_SECOND;
    if (!in_range(t->minute, -1, 59))
        return KVRSCH_ERR_MINUTE;
    if (!in_range(t->hour, -1, 23))
        return KVRSCH_ERR_HOUR;
    if (!in_range(t->day_in_week, -1, 6))
        return KVRSCH_ERR_DAY_IN_WEEK;
    // -1 is tested apart from the range because 0 lies between the two and must be refused; the
    // year below has the same kind of gap.
    if (t->day_in_month != -1 && !in_range(t->day_in_month, 1, 31))
        return KVRSCH_ERR_DAY_IN_MONTH;
    if (!in_range(t->week, -1, 4))
        return KVRSCH_ERR_PERIOD_WEEK;
    if (!in_range(t->month, -1, 11))
        return KVRSCH_ERR_MONTH;
    if (t->year != -1 && !in_range(t->year, 1970, 2999))
        return KVRSCH_ERR_YEAR;
    return KVRSCH_OK;
}

// Missing keys are reported before any value is looked at. An error inside start or stop comes
// back unchanged, so the code does not tell which of the two was bad.
int kvrsch_period_from_json(kvrsch_period *p, json_object *obj) {
    std::array<json_object *, kPeriodKeys.size()> v{};
    if (int rc = find_all(obj, kPeriodKeys, KVRSCH_ERR_PERIOD_KEY, v))
        return rc;
    p->repetition = json_object_get_int(v[0]);
    if (!in_range(p->repetition, KVRSCH_REPEAT_ONCE, KVRSCH_REPEAT_YEAR))
        return KVRSCH_ERR_REPETITION;
    if (int rc = kvrsch_period_time_from_json(&p->start, v[1]))
        return rc;
    if (int rc = kvrsch_period_time_from_json(&p->stop, v[2]))
        return rc;
    // The + 3 is the index of "days" in kPeriodKeys, so a value that is not an array gives the
    // same code as an absent key. The two lists below do likewise.
    if (int rc = read_list(v[3], KVRSCH_ERR_PERIOD_KEY + 3, KVRSCH_MAX_DAYS, KVRSCH_ERR_TOO_MANY_DAYS, 6,
                           KVRSCH_ERR_DAY_IN_WEEK, p->day_count, p->days))
        return rc;
    if (int rc = read_list(v[4], KVRSCH_ERR_PERIOD_KEY + 4, KVRSCH_MAX_WEEKS, KVRSCH_ERR_TOO_MANY_WEEKS, 4,
                           KVRSCH_ERR_PERIOD_WEEK, p->week_count, p->weeks))
        return rc;
    return read_list(v[5], KVRSCH_ERR_PERIOD_KEY + 5, KVRSCH_MAX_MONTHS, KVRSCH_ERR_TOO_MANY_MONTHS, 11,
                     KVRSCH_ERR_MONTH, p->month_count, p->months);
}

// The type decides how "time" is read: as a number of seconds for type 0, as an object of fields
// for type 1. It therefore has to be known before the other keys are asked for.
int kvrsch_moment_from_json(kvrsch_moment *m, json_object *obj) {
    json_object *type = nullptr;
    json_object *time = nullptr;
    if (!json_object_object_get_ex(obj, kMomentKeys[0], &type))
        return KVRSCH_ERR_MOMENT_KEY;
    if (!json_object_object_get_ex(obj, kMomentKeys[1], &time))
        return KVRSCH_ERR_MOMENT_KEY + 1;
    m->type = json_object_get_int(type);
    if (m->type == 0) {
        // The relative fields of the record are left as they were. The value is read as 64 bits
        // because seconds beyond January 2038 do not fit an int32_t.
        m->absolute_time = json_object_get_int64(time);
        return KVRSCH_OK;
    }
    if (m->type != 1)
        return KVRSCH_ERR_MOMENT_TYPE;

    json_object *occurrence = nullptr;
    json_object *relative_to_time = nullptr;
    json_object *relative_to = nullptr;
    if (!json_object_object_get_ex(obj, kMomentKeys[2], &occurrence))
        return KVRSCH_ERR_MOMENT_KEY + 2;
    if (!json_object_object_get_ex(obj, kMomentKeys[3], &relative_to_time))
        return KVRSCH_ERR_MOMENT_KEY + 3;
    if (!json_object_object_get_ex(obj, kMomentKeys[4], &relative_to))
        return KVRSCH_ERR_MOMENT_KEY + 4;
    // occurrence is stored unchecked; weekly_candidate refuses what it cannot compute. relative_to
    // is checked before either time object is read, so its error wins over a bad second in "time".
    m->occurrence = json_object_get_int(occurrence);
    m->relative_to = json_object_get_int(relative_to);
    if (!in_range(m->relative_to, 0, 5))
        return KVRSCH_ERR_RELATIVE_TO;
    if (int rc = read_moment_time(m->time, time))
        return rc;
    return read_moment_time(m->relative_to_time, relative_to_time);
}

} // extern "C"
