#pragma once

// Millisecond timers on one event-loop thread.
//
// Any thread may call these functions; the calls are carried over to the
// timer thread and wait there for their result. A call made on the timer
// thread (from a timer callback) runs at once.
#include <libkvr-schedule/export.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

struct uv_loop_s;
struct uv_timer_s;

KVRSCH_BEGIN_DECLS

enum kvrsch_timer_phase {
    KVRSCH_TIMER_EXPIRED = 0, // on the timer thread
    KVRSCH_TIMER_STARTED = 1, // on the thread that (re)started the timer
};

typedef void (*kvrsch_timer_callback)(int phase, void *user_data);

// Owned by the caller. Release it with timer_remove or timer_free before
// its memory goes.
typedef struct kvrsch_timer {
    kvrsch_timer_callback callback;
    void *user_data;
    char *name;        // copy owned by the timer
    uint64_t timeout;  // milliseconds
    struct uv_timer_s *handle; // owned by the timer service; 0 once the loop has stopped
} kvrsch_timer;

typedef struct kvrsch_timer_service {
    uint8_t debug;
    struct uv_loop_s *loop; // 0 while stopped
    pthread_t thread;
} kvrsch_timer_service;

KVRSCH_API extern kvrsch_timer_service _timer_wd;

KVRSCH_API bool timer_loop_start(void);
KVRSCH_API void timer_loop_stop(void);
KVRSCH_API void timer_debug_enable(bool enable);

KVRSCH_API bool timer_init(kvrsch_timer *timer, const char *name, uint64_t timeout_ms, kvrsch_timer_callback callback,
                           void *user_data);
KVRSCH_API bool timer_start(kvrsch_timer *timer);
KVRSCH_API bool timer_repeat_start(kvrsch_timer *timer, uint64_t first_delay_ms);
KVRSCH_API bool timer_stop(kvrsch_timer *timer);
KVRSCH_API bool timer_update_time(kvrsch_timer *timer, uint64_t timeout_ms);
KVRSCH_API bool timer_is_running(kvrsch_timer *timer);
KVRSCH_API uint64_t timer_time_left(kvrsch_timer *timer);
KVRSCH_API bool timer_remove(kvrsch_timer *timer);
KVRSCH_API void timer_free(kvrsch_timer *timer);

KVRSCH_END_DECLS
