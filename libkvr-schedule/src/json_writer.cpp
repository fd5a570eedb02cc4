// Writers of the period and moment JSON forms.
#include "json_ptr.h"

#include <libkvr-schedule/model.h>

#include <algorithm>
#include <cstdint>

namespace {

using kvrsch::JsonPtr;

// A null target is reported as lack of memory, so a caller may pass on the result of
// json_object_new_object untested. Other JSON types are refused before an object call is made on
// them.
int check_target(json_object *obj) {
    if (obj == nullptr)
        return KVRSCH_ERR_NO_MEMORY;
    return json_object_is_type(obj, json_type_object) ? KVRSCH_OK : KVRSCH_ERR_NOT_SUPPORTED;
}

// Takes the value over: it is released when it cannot be added.
int add(json_object *obj, const char *key, json_object *value) {
    JsonPtr owned(value);
    // json_object_object_add takes over the reference only when it succeeds, so ownership is let
    // go after the call. A null value stands for a failed json_object_new call, not for JSON null.
    if (!owned || json_object_object_add(obj, key, owned.get()) != 0)
        return KVRSCH_ERR_NO_MEMORY;
    owned.release();
    return KVRSCH_OK;
}

int add_int(json_object *obj, const char *key, int32_t value) { return add(obj, key, json_object_new_int(value)); }

// Clamping the count keeps the loop inside slots: with capacity 7, a count of 9 writes seven
// entries and a count of -2 writes an empty array.
int add_list(json_object *obj, const char *key, int32_t count, const int32_t *slots, int32_t capacity) {
    JsonPtr list(json_object_new_array());
    if (!list)
        return KVRSCH_ERR_NO_MEMORY;
    int32_t n = std::clamp(count, 0, capacity);
    for (int32_t i = 0; i < n; ++i) {
        JsonPtr entry(json_object_new_int(slots[i]));
        // On failure entry frees the new number and list frees the array with the entries it has
        // already taken.
        if (!entry || json_object_array_add(list.get(), entry.get()) != 0)
            return KVRSCH_ERR_NO_MEMORY;
        entry.release();
    }
    return add(obj, key, list.release());
}

// The first failure stays in rc and skips the remaining keys; those already added stay in obj. The
// names have to match kPeriodTimeKeys in the reader.
int write_period_time(const kvrsch_period_time &t, json_object *obj) {
    int rc = add_int(obj, "second", t.second);
    if (!rc)
        rc = add_int(obj, "minute", t.minute);
    if (!rc)
        rc = add_int(obj, "hour", t.hour);
    if (!rc)
        rc = add_int(obj, "day_in_week", t.day_in_week);
    if (!rc)
        rc = add_int(obj, "day_in_month", t.day_in_month);
    if (!rc)
        rc = add_int(obj, "week", t.week);
    if (!rc)
        rc = add_int(obj, "month", t.month);
    if (!rc)
        rc = add_int(obj, "year", t.year);
    return rc;
}

// The child is filled before it is attached, so a failure never leaves a half-written time object
// in the parent.
int add_period_time(json_object *obj, const char *key, const kvrsch_period_time &t) {
    JsonPtr child(json_object_new_object());
    if (!child)
        return KVRSCH_ERR_NO_MEMORY;
    if (int rc = write_period_time(t, child.get()))
        return rc;
    return add(obj, key, child.release());
}

// Built like add_period_time, but with the names of kMomentTimeKeys: the weekday is "day" here,
// not "day_in_week".
int add_moment_time(json_object *obj, const char *key, const kvrsch_moment_time &t) {
    JsonPtr child(json_object_new_object());
    if (!child)
        return KVRSCH_ERR_NO_MEMORY;
    json_object *c = child.get();
    int rc = add_int(c, "umpteenth", t.umpteenth);
    if (!rc)
        rc = add_int(c, "second", t.second);
    if (!rc)
        rc = add_int(c, "minute", t.minute);
    if (!rc)
        rc = add_int(c, "hour", t.hour);
    if (!rc)
        rc = add_int(c, "day", t.day);
    if (!rc)
        rc = add_int(c, "week", t.week);
    if (!rc)
        rc = add_int(c, "month", t.month);
    if (!rc)
        rc = add_int(c, "year", t.year);
    if (rc)
        return rc;
    return add(obj, key, child.release());
}

} // namespace

extern "C" {

int kvrsch_period_time_to_json(const kvrsch_period_time *t, json_object *obj) {
    if (int rc = check_target(obj))
        return rc;
    return write_period_time(*t, obj);
}

// The caller keeps ownership of obj, also on failure, when it may hold some of the keys. Written
// as a whole, it has the six keys that kvrsch_period_from_json demands.
int kvrsch_period_to_json(const kvrsch_period *p, json_object *obj) {
    if (int rc = check_target(obj))
        return rc;
    int rc = add_int(obj, "repetition", p->repetition);
    if (!rc)
        rc = add_period_time(obj, "start", p->start);
    if (!rc)
        rc = add_period_time(obj, "stop", p->stop);
    if (!rc)
        rc = add_list(obj, "days", p->day_count, p->days, KVRSCH_MAX_DAYS);
    if (!rc)
        rc = add_list(obj, "weeks", p->week_count, p->weeks, KVRSCH_MAX_WEEKS);
    if (!rc)
        rc = add_list(obj, "months", p->month_count, p->months, KVRSCH_MAX_MONTHS);
    return rc;
}

int kvrsch_moment_to_json(const kvrsch_moment *m, json_object *obj) {
    if (int rc = check_target(obj))
        return rc;
    int rc = add_int(obj, "type", m->type);
    if (rc)
        return rc;
    // "time" is a plain number for type 0 and an object for other types, which is the distinction
    // the reader makes.
    if (m->type == 0)
        return add(obj, "time", json_object_new_int64(m->absolute_time));
    rc = add_moment_time(obj, "time", m->time);
    if (!rc)
        rc = add_int(obj, "occurrence", m->occurrence);
    if (!rc)
        rc = add_moment_time(obj, "relative_to_time", m->relative_to_time);
    if (!rc)
        rc = add_int(obj, "relative_to", m->relative_to);
    return rc;
}

} // extern "C"
