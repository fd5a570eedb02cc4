// The timer thread: every libuv call of another thread becomes a request
// it runs while the caller waits, with a deadline.
#include "timer_service.h"

#include "debug.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kvrsch::timers {

namespace {

struct Service {
    // Taken before mu where both are needed. The timer thread does not take it, since stop_loop
    // holds it while joining that thread.
    std::mutex lifecycle; // start and stop, one at a time

    std::mutex mu; // guards what follows
    std::condition_variable settled; // a stop finished or a start began
    uv_loop_t *loop = nullptr;       // set from start until the thread has ended
    bool accepting = false;          // requests may be queued
    bool stop_requested = false;
    // Points to requests owned by waiting callers; run does not return while its request is still
    // in here or being executed.
    std::deque<Request *> queue;

    std::thread thread;
    uv_timer_t idle{};
    uv_async_t wake{};
};

// Never destroyed: detached threads may still call in while the process exits.
Service &service() {
    static Service *s = new Service;
    return *s;
}

// The loop this thread runs, on the timer thread only.
thread_local uv_loop_t *t_loop = nullptr;

// Runs on the timer thread, so a slow callback delays the other timers and the queued requests.
// The record is not touched after the callback, which may have removed it.
void on_expiry(uv_timer_t *handle) {
    auto *timer = static_cast<kvrsch_timer *>(handle->data);
    if (timer != nullptr && timer->callback != nullptr)
        timer->callback(KVRSCH_TIMER_EXPIRED, timer->user_data);
}

void on_idle(uv_timer_t *) {}

// Passed to uv_close, which calls it when libuv has finished with the handle; freeing it earlier
// would leave the loop with a dangling pointer.
void release_handle(uv_handle_t *handle) { delete reinterpret_cast<uv_timer_t *>(handle); }

// With a null loop h stays null as well, so no handle is touched: starting and stopping give
// UV_EINVAL, IsRunning gives 0 and TimeLeft the configured timeout.
void execute(Request &r, uv_loop_t *loop) {
    kvrsch_timer *t = r.timer;
    uv_timer_t *h = loop != nullptr ? t->handle : nullptr;
    switch (r.op) {
    case Op::Init:
        r.rc = loop != nullptr ? uv_timer_init(loop, r.handle) : UV_EINVAL;
        if (r.rc == 0) {
            r.handle->data = t;
            t->handle = r.handle;
        }
        return;
    case Op::Start:
        r.rc = h != nullptr ? uv_timer_start(h, on_expiry, t->timeout, 0) : UV_EINVAL;
        return;
    case Op::RepeatStart:
        r.rc = h != nullptr ? uv_timer_start(h, on_expiry, r.arg, t->timeout) : UV_EINVAL;
        return;
    case Op::Stop:
        r.rc = h != nullptr ? uv_timer_stop(h) : UV_EINVAL;
        return;
    case Op::Remove:
        // Nothing is left to close, for instance after the loop's end, when close_every_handle has
        // already detached the record.
        if (h == nullptr) {
            t->handle = nullptr;
            return;
        }
        r.rc = uv_timer_stop(h);
        if (r.rc != 0)
            return;
        // The close completes later, when the caller may have freed the record, so the links are
        // cut in both directions first.
        h->data = nullptr;
        t->handle = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(h), release_handle);
        return;
    case Op::IsRunning:
        r.value = h != nullptr && uv_is_active(reinterpret_cast<uv_handle_t *>(h));
        return;
    case Op::TimeLeft:
        r.value = h != nullptr && uv_is_active(reinterpret_cast<uv_handle_t *>(h)) ? uv_timer_get_due_in(h) : t->timeout;
        return;
    case Op::Update: {
        if (r.arg == t->timeout || h == nullptr || !uv_is_active(reinterpret_cast<uv_handle_t *>(h))) {
            r.change = Change::Unchanged;
            return;
        }
        // Read before the restart, which sets the repeat interval anew, so that a repeating timer
        // stays one.
        bool repeating = uv_timer_get_repeat(h) != 0;
        uv_timer_stop(h);
        bool longer = r.arg > t->timeout;
        t->timeout = r.arg;
        if (longer) {
            // Time already spent is not deducted: a timer 4 s into its 5 s that is raised to 8 s
            // has the full 8 s ahead.
            r.rc = uv_timer_start(h, on_expiry, t->timeout, repeating ? t->timeout : 0);
            r.change = Change::Restarted;
        } else {
            // The timer is left stopped, also a repeating one; timer_update_time then makes the
            // callback on its own thread.
            r.change = Change::ExpireNow;
        }
        return;
    }
    }
}

void on_wake(uv_async_t *async) {
    Service &s = service();
    std::unique_lock lock(s.mu);
    // libuv may merge several uv_async_send calls into one wake-up, so the queue is emptied each
    // time.
    while (!s.queue.empty()) {
        Request *r = s.queue.front();
        s.queue.pop_front();
        // From here on run can no longer withdraw the request at its deadline and waits for Done.
        r->state = Request::State::Running;
        lock.unlock();
        execute(*r, async->loop);
        lock.lock();
        r->state = Request::State::Done;
        // Under the lock: the caller may destroy the request as soon as it sees Done.
        r->done.notify_one();
    }
    // Tested after the queue is empty, so requests accepted before the stop are still carried out.
    if (s.stop_requested)
        uv_stop(async->loop);
}

void close_every_handle(uv_handle_t *handle, void *) {
    // uv_close must not be called twice on a handle; one that Remove is closing already has its
    // release callback.
    if (uv_is_closing(handle))
        return;
    Service &s = service();
    if (handle->type == UV_TIMER && handle != reinterpret_cast<uv_handle_t *>(&s.idle) && handle->data != nullptr) {
        // The record belongs to the caller: only the handle we made goes.
        static_cast<kvrsch_timer *>(handle->data)->handle = nullptr;
        handle->data = nullptr;
        uv_close(handle, release_handle);
        return;
    }
    // idle and wake are members of Service, so they are closed without being freed.
    uv_close(handle, nullptr);
}

void close_loop(uv_loop_t *loop) {
    uv_walk(loop, close_every_handle, nullptr);
    // uv_walk has only asked for the closes. This run carries them out, and uv_loop_close would
    // fail with handles still open.
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
}

void thread_main(uv_loop_t *loop) {
    // Marks this thread for run, start_loop and stop_loop, which must not wait for it when called
    // from a callback.
    t_loop = loop;
    // The idle timer keeps this run going until on_wake calls uv_stop.
    uv_run(loop, UV_RUN_DEFAULT);
    {
        // Callers wait for the loop to be gone before they touch records themselves.
        std::lock_guard lock(service().mu);
        uv_walk(loop, close_every_handle, nullptr);
    }
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    t_loop = nullptr;
    timer_debug("Timer thread has stopped");
}

} // namespace

void run(Request &r) {
    // On the timer thread, queueing would mean waiting for itself.
    if (t_loop != nullptr) {
        execute(r, t_loop);
        return;
    }
    Service &s = service();
    // One deadline covers both the wait for a stop to finish and the wait for the request.
    auto deadline = std::chrono::steady_clock::now() + kCallDeadline;
    std::unique_lock lock(s.mu);
    if (s.loop != nullptr && !s.accepting &&
        !s.settled.wait_until(lock, deadline, [&] { return s.loop == nullptr || s.accepting; })) {
        r.rc = UV_ETIMEDOUT;
        return;
    }
    if (!s.accepting) {
        // Still under mu, so start_loop cannot announce a new loop while the request is executed
        // without one.
        execute(r, nullptr);
        return;
    }
    try {
        s.queue.push_back(&r);
    } catch (const std::bad_alloc &) {
        r.rc = UV_ENOMEM;
        return;
    }
    // Sent while mu is held and accepting is true, so the thread cannot have closed wake yet.
    uv_async_send(&s.wake);
    if (r.done.wait_until(lock, deadline, [&] { return r.state == Request::State::Done; }))
        return;
    if (r.state == Request::State::Queued) {
        // The pointer has to leave the queue before returning, because the request belongs to the
        // caller and may end with this call.
        s.queue.erase(std::find(s.queue.begin(), s.queue.end(), &r));
        r.rc = UV_ETIMEDOUT;
        return;
    }
    // Taken already: the libuv call itself does not block.
    r.done.wait(lock, [&] { return r.state == Request::State::Done; });
}

bool start_loop() {
    Service &s = service();
    // Asked from a timer callback: running by definition, and a stop that
    // holds the lifecycle lock may be waiting for this very thread.
    if (t_loop != nullptr) {
        timer_debug("Timer loop already running");
        return true;
    }
    std::lock_guard life(s.lifecycle);
    {
        std::lock_guard lock(s.mu);
        if (s.loop != nullptr) {
            timer_debug("Timer loop already running");
            return true;
        }
    }
    uv_loop_t *loop = uv_default_loop();
    if (loop == nullptr) {
        timer_debug("No memory to create uv loop");
        return false;
    }
    int rc = uv_timer_init(loop, &s.idle);
    if (rc != 0) {
        timer_debug("Could not init idle timer (%d): %s", rc, uv_strerror(rc));
        close_loop(loop);
        return false;
    }
    // Keeps the loop from running out of work.
    rc = uv_timer_start(&s.idle, on_idle, 100, 100);
    if (rc != 0) {
        timer_debug("Could not start idle timer (%d): %s", rc, uv_strerror(rc));
        close_loop(loop);
        return false;
    }
    rc = uv_async_init(loop, &s.wake, on_wake);
    if (rc != 0) {
        timer_debug("Could not init the timer wake-up (%d): %s", rc, uv_strerror(rc));
        close_loop(loop);
        return false;
    }
    try {
        // The handles are set up before the thread exists, since the loop belongs to that thread
        // from here on.
        s.thread = std::thread(thread_main, loop);
    } catch (const std::system_error &) {
        timer_debug("Could not create timer pthread");
        close_loop(loop);
        return false;
    }
    {
        std::lock_guard lock(s.mu);
        // Announced once the thread is there; until then run treats the service as having no loop.
        s.loop = loop;
        s.accepting = true;
        s.stop_requested = false;
    }
    s.settled.notify_all();
    _timer_wd.loop = loop;
    _timer_wd.thread = s.thread.native_handle();
    return true;
}

void stop_loop() {
    Service &s = service();
    if (t_loop != nullptr) {
        // The thread cannot wait for its own end.
        timer_debug("Timer loop cannot be stopped from a timer callback");
        return;
    }
    std::lock_guard life(s.lifecycle);
    {
        std::lock_guard lock(s.mu);
        if (s.loop == nullptr)
            return;
        // Calls to run that arrive from here on wait on settled instead of queueing for a loop
        // that is about to end.
        s.accepting = false;
        s.stop_requested = true;
        uv_async_send(&s.wake);
    }
    // Joined without holding mu, which the thread needs to empty the queue and detach the records.
    // A callback still at work delays the return.
    s.thread.join();
    {
        std::lock_guard lock(s.mu);
        // Reset only after the join, so callers waiting in run go on when the old loop has been
        // closed.
        s.loop = nullptr;
        s.stop_requested = false;
    }
    s.settled.notify_all();
    _timer_wd.loop = nullptr;
    _timer_wd.thread = pthread_t{};
}

} // namespace kvrsch::timers
