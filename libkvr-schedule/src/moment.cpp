// Occurrences of moments. Of the repeating kinds only the weekly one (3)
// is computed.
#include "calendar.h"

#include <libkvr-schedule/activity.h>

namespace {

// Finds when a moment next occurs, when it last occurred and how many seconds away it is. One
// shared step checks the moment and places it in the week, Sunday to Saturday, that holds the
// asked time. The two lookups then shift that candidate by a week if it lies on the wrong side of
// the asked time, and the seconds are taken from the next lookup.
constexpr int32_t kWeekly = 3;
constexpr int32_t kLastKind = 5;

// 0 with the weekly candidate W set, or the code that refuses the moment.
int weekly_candidate(int64_t time, const kvrsch_moment &m, bool &absolute, int64_t &w) {
    absolute = false;
    if (!kvrsch::cal::in_range(time))
        return KVRSCH_ERR_NOT_SUPPORTED;
    if (m.type == 0) {
        absolute = true;
        w = m.absolute_time;
        return KVRSCH_OK;
    }
    if (m.type != 1)
        return KVRSCH_ERR_MOMENT_TYPE;
    // Tested before the kind, so occurrence 1 with kind 99 gives NOT_SUPPORTED and not
    // RELATIVE_TO.
    if (m.occurrence == 1)
        return KVRSCH_ERR_NOT_SUPPORTED;
    if (m.occurrence != 0)
        return KVRSCH_ERR_MOMENT_OCCURRENCE;
    if (m.time.umpteenth < 0 || m.time.umpteenth > kLastKind)
        return KVRSCH_ERR_RELATIVE_TO;
    if (m.time.umpteenth != kWeekly)
        return KVRSCH_ERR_NOT_SUPPORTED;
    const kvrsch::cal::Date d = kvrsch::cal::breakdown(time);
    // The day may leave the month and build carries it: asked on Monday April 1 for a Sunday, 1 +
    // (0 - 1) = 0 is March 31.
    w = kvrsch::cal::build(d.year, d.month, d.mday + (m.time.day - d.wday), m.time.hour, m.time.minute, m.time.second);
    return KVRSCH_OK;
}

constexpr int64_t kWeek = 7 * kvrsch::cal::kDay;

} // namespace

extern "C" {

int kvrsch_moment_get_next_occurence_from_time(int64_t time, const kvrsch_moment *moment, int64_t *next) {
    bool absolute = false;
    int64_t w = 0;
    if (int rc = weekly_candidate(time, *moment, absolute, w))
        return rc;
    *next = (absolute || w >= time) ? w : w + kWeek;
    return KVRSCH_OK;
}

int kvrsch_moment_get_past_occurrence_from_time(int64_t time, const kvrsch_moment *moment, int64_t *past) {
    bool absolute = false;
    int64_t w = 0;
    if (int rc = weekly_candidate(time, *moment, absolute, w))
        return rc;
    *past = (absolute || w <= time) ? w : w - kWeek;
    return KVRSCH_OK;
}

// Negative for an absolute moment already past; on an error seconds is left untouched.
int kvrsch_moment_calculate_from_time(int64_t time, const kvrsch_moment *moment, int64_t *seconds) {
    int64_t next = 0;
    if (int rc = kvrsch_moment_get_next_occurence_from_time(time, moment, &next))
        return rc;
    // An absolute moment may lie anywhere; the difference must fit.
    if (!kvrsch::cal::in_range(next))
        return KVRSCH_ERR_NOT_SUPPORTED;
    *seconds = next - time;
    return KVRSCH_OK;
}

} // extern "C"
