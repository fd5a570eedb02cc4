// The exported timer functions: requests for the timer thread, plus the
// phase calls that run on the caller's thread.
#include "debug.h"
#include "timer_service.h"

#include <libkvr-schedule/timer.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using kvrsch::timer_debug;
using kvrsch::timers::Change;
using kvrsch::timers::Op;
using kvrsch::timers::Request;

namespace {

const char *name_of(const kvrsch_timer *t) { return t->name != nullptr ? t->name : "timer"; }

// Wipes the handle pointer too, so the handle has to be gone by now, through drop_handle or a
// failed init.
void clear(kvrsch_timer *t) {
    std::free(t->name);
    std::memset(t, 0, sizeof *t);
}

// STARTED is reported on the caller's thread after the request is done, while expiries come from
// the timer thread. With a very short timeout the expiry may therefore be seen first.
bool start_with(kvrsch_timer *t, Op op, uint64_t first_delay) {
    if (t == nullptr)
        return false;
    Request r(op, t, first_delay);
    kvrsch::timers::run(r);
    if (r.rc != 0) {
        timer_debug("Could not start timer %s (%d): %s", name_of(t), r.rc, uv_strerror(r.rc));
        return false;
    }
    t->callback(KVRSCH_TIMER_STARTED, t->user_data);
    return true;
}

// Detaches the handle from the record; the timer thread releases it.
bool drop_handle(kvrsch_timer *t) {
    Request r(Op::Remove, t);
    kvrsch::timers::run(r);
    if (r.rc != 0) {
        timer_debug("Could not stop timer %s (%d): %s", name_of(t), r.rc, uv_strerror(r.rc));
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Debugging is off until timer_debug_enable is called. start_loop fills in the loop and the
// thread, and stop_loop resets them.
kvrsch_timer_service _timer_wd{};

bool timer_loop_start(void) { return kvrsch::timers::start_loop(); }

void timer_loop_stop(void) { kvrsch::timers::stop_loop(); }

void timer_debug_enable(bool enable) {
    std::atomic_ref<uint8_t>(_timer_wd.debug).store(enable ? 1 : 0, std::memory_order_relaxed);
}

// Needs a running loop; without one the request fails with UV_EINVAL. The record must not move
// while it has a handle, because the handle points back to it. Whatever the record held is
// overwritten, so one in use has to go through timer_remove first.
bool timer_init(kvrsch_timer *t, const char *name, uint64_t timeout_ms, kvrsch_timer_callback callback,
                void *user_data) {
    if (t == nullptr)
        return false;
    if (callback == nullptr) {
        timer_debug("Callback may not be NULL");
        return false;
    }
    std::memset(t, 0, sizeof *t);
    t->name = strdup(name != nullptr ? name : "timer");
    if (t->name == nullptr) {
        timer_debug("No memory for timer name");
        return false;
    }
    t->callback = callback;
    t->user_data = user_data;
    t->timeout = timeout_ms;

    // Allocated apart from the record, because libuv finishes closing a handle later, when the
    // record may be gone.
    auto *handle = new (std::nothrow) uv_timer_t{};
    if (handle == nullptr) {
        timer_debug("No memory for UV timer handle");
        clear(t);
        return false;
    }
    Request r(Op::Init, t);
    r.handle = handle;
    kvrsch::timers::run(r);
    if (r.rc != 0) {
        timer_debug("Could not init timer %s (%d): %s", t->name, r.rc, uv_strerror(r.rc));
        // A failed request means libuv has not taken the handle in, so it is deleted directly and
        // not through uv_close.
        delete handle;
        clear(t);
        return false;
    }
    return true;
}

bool timer_start(kvrsch_timer *t) { return start_with(t, Op::Start, 0); }

// With a first delay of 500 and a timeout of 2000, expiries are due at 500, 2500 and 4500 ms.
bool timer_repeat_start(kvrsch_timer *t, uint64_t first_delay_ms) { return start_with(t, Op::RepeatStart, first_delay_ms); }

// Does not call the callback. A timer that is already idle stops successfully, but one without a
// handle gives false.
bool timer_stop(kvrsch_timer *t) {
    if (t == nullptr)
        return false;
    Request r(Op::Stop, t);
    kvrsch::timers::run(r);
    if (r.rc != 0) {
        timer_debug("Could not stop timer %s (%d): %s", name_of(t), r.rc, uv_strerror(r.rc));
        return false;
    }
    return true;
}

// Only an active timer takes the new time. From 5000 ms, a change to 8000 restarts it and reports
// STARTED, and a change to 3000 stops it and reports EXPIRED at once, both on the caller's thread.
// An idle timer keeps its old timeout and the call returns true.
bool timer_update_time(kvrsch_timer *t, uint64_t timeout_ms) {
    if (t == nullptr)
        return false;
    Request r(Op::Update, t, timeout_ms);
    kvrsch::timers::run(r);
    // Unchanged is also the answer when there was nothing to do; the error code tells a request
    // that was never carried out apart from that.
    if (r.rc == UV_ETIMEDOUT && r.change == Change::Unchanged) {
        timer_debug("Could not stop timer %s (%d): %s", name_of(t), r.rc, uv_strerror(r.rc));
        return false;
    }
    switch (r.change) {
    case Change::Unchanged:
        return true;
    case Change::Restarted:
        if (r.rc != 0) {
            timer_debug("Could not start timer %s (%d): %s", name_of(t), r.rc, uv_strerror(r.rc));
            return false;
        }
        t->callback(KVRSCH_TIMER_STARTED, t->user_data);
        return true;
    case Change::ExpireNow:
        t->callback(KVRSCH_TIMER_EXPIRED, t->user_data);
        return true;
    }
    return false;
}

bool timer_is_running(kvrsch_timer *t) {
    if (t == nullptr)
        return false;
    Request r(Op::IsRunning, t);
    kvrsch::timers::run(r);
    // A request that ran into the deadline reads as not running.
    return r.rc == 0 && r.value != 0;
}

uint64_t timer_time_left(kvrsch_timer *t) {
    if (t == nullptr)
        return 0;
    Request r(Op::TimeLeft, t);
    kvrsch::timers::run(r);
    // Past the deadline nothing is known of the expiry; the configured
    // timeout is what a stopped timer reports.
    return r.rc == 0 ? r.value : t->timeout;
}

// When false comes back the record is still whole, name included, so the call can be repeated.
// Once the timer is removed the record needs a new timer_init.
bool timer_remove(kvrsch_timer *t) {
    if (t == nullptr)
        return false;
    if (!drop_handle(t))
        return false;
    clear(t);
    return true;
}

// Works like timer_remove but cannot report that the handle could not be dropped, in which case
// the record stays as it was.
void timer_free(kvrsch_timer *t) {
    if (t == nullptr)
        return;
    // A handle left behind would call into the cleared record.
    if (!drop_handle(t))
        return;
    clear(t);
}

} // extern "C"
