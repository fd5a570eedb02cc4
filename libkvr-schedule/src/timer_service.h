#pragma once

// The timer thread and the way other threads get work done on it: libuv is
// not safe to call from several threads, so every call becomes a request
// that the timer thread runs while the caller waits (with a deadline, so a
// timer callback that blocks cannot hang its callers for ever).
#include <libkvr-schedule/timer.h>

#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace kvrsch::timers {

constexpr std::chrono::seconds kCallDeadline{2};

enum class Op { Init, Start, RepeatStart, Stop, Remove, IsRunning, TimeLeft, Update };

enum class Change { Unchanged, Restarted, ExpireNow };

struct Request {
    Request(Op o, kvrsch_timer *t, uint64_t a = 0) : op(o), timer(t), arg(a) {}

    Op op;
    kvrsch_timer *timer;
    uint64_t arg;                 // first delay or new timeout
    uv_timer_t *handle = nullptr; // Init: the handle to attach
    int rc = 0;                   // libuv result
    uint64_t value = 0;           // IsRunning, TimeLeft
    Change change = Change::Unchanged;

    enum class State { Queued, Running, Done } state = State::Queued;
    std::condition_variable done;
};

// Runs the request on the timer thread and waits for it; at once when
// called on the timer thread. With no loop the request runs as on a timer
// without handle. rc is UV_ETIMEDOUT when the deadline passed first.
void run(Request &request);

bool start_loop();
void stop_loop();

} // namespace kvrsch::timers
