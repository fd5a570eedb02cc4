// Schedule records: a plain C array of periods, so that C callers can
// build and walk them.
#include <libkvr-schedule/model.h>

#include <cstdlib>
#include <cstring>

extern "C" {

// Has to run on a new record before append or free, which hand periods to the C allocator. The key
// is left untouched.
int kvrsch_schedule_init(kvrsch_schedule *s) {
    s->enabled = 0;
    s->period_count = 0;
    s->periods = nullptr;
    return KVRSCH_OK;
}

int kvrsch_schedule_append(kvrsch_schedule *s, const kvrsch_period *period) {
    // The period may live in the array that is about to move.
    kvrsch_period copy = *period;
    size_t count = s->period_count > 0 ? static_cast<size_t>(s->period_count) : 0;
    // The array grows by one period per call, and pointers into the old one are invalid
    // afterwards. When realloc fails the old block stays in place, so the record is unchanged.
    void *grown = std::realloc(s->periods, (count + 1) * sizeof(kvrsch_period));
    if (grown == nullptr)
        return KVRSCH_ERR_NO_MEMORY;
    s->periods = static_cast<kvrsch_period *>(grown);
    s->periods[count] = copy;
    s->period_count = static_cast<int32_t>(count + 1);
    return KVRSCH_OK;
}

// Releases the array but not the record itself; a second call finds a null pointer and frees
// nothing.
int kvrsch_schedule_free(kvrsch_schedule *s) {
    std::free(s->periods);
    s->periods = nullptr;
    s->period_count = 0;
    return KVRSCH_OK;
}

// The former array of dst is overwritten, not freed, so dst must not own one. It is changed only
// once the allocation has succeeded.
int kvrsch_schedule_copy(kvrsch_schedule *dst, const kvrsch_schedule *src) {
    if (dst == src)
        return KVRSCH_OK;
    size_t count = src->period_count > 0 && src->periods != nullptr ? static_cast<size_t>(src->period_count) : 0;
    kvrsch_period *periods = nullptr;
    if (count > 0) {
        periods = static_cast<kvrsch_period *>(std::malloc(count * sizeof(kvrsch_period)));
        if (periods == nullptr)
            return KVRSCH_ERR_NO_MEMORY;
        std::memcpy(periods, src->periods, count * sizeof(kvrsch_period));
    }
    dst->enabled = src->enabled;
    std::memcpy(dst->key, src->key, sizeof(dst->key));
    dst->period_count = static_cast<int32_t>(count);
    dst->periods = periods;
    return KVRSCH_OK;
}

} // extern "C"
