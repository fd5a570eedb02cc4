// The schedule event loop and its handler registry.
#include "calendar.h"

#include <libkvr-schedule/activity.h>
#include <libkvr-schedule/loop.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Both fields take part in the comparison, so one handler with two user_data values counts as two
// registrations.
struct HandlerPair {
    kvrsch_schedule_handler handler = nullptr;
    void *user_data = nullptr;

    bool operator==(const HandlerPair &) const = default;
};

using Handlers = std::array<HandlerPair, KVRSCH_MAX_HANDLERS>;

struct ScheduleCopyDeleter {
    // The periods go first, since they are reached through the record that delete then removes.
    void operator()(kvrsch_schedule *s) const {
        kvrsch_schedule_free(s);
        delete s;
    }
};

// schedule points either to the caller's record, which must then stay valid, or to the one held by
// copy. active is the last state reported, and only the first handler_count handlers are in use.
struct Entry {
    kvrsch_schedule *schedule = nullptr;
    // Shared with notification threads still running, so that a copy
    // released at loop stop outlives the handlers that were handed it.
    std::shared_ptr<kvrsch_schedule> copy;
    uint8_t owned = 0;
    uint8_t active = 0;
    Handlers handlers{};
    int handler_count = 0;
};

struct Registry {
    std::mutex lock; // the entries
    std::vector<Entry> entries;
    // Tells kvrsch_schedule_unlock whether there is a lock to give back, because
    // kvrsch_schedule_lock takes none while the loop is not running.
    std::atomic<bool> caller_holds{false};

    std::mutex flags; // running, stopped and the loop's sleep
    std::condition_variable changed;
    std::atomic<bool> running{false};
    // Not the inverse of running: between a stop request and the end of the loop thread both are
    // false.
    bool stopped = true;
};

// Never destroyed: detached threads may outlive static destruction.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

bool same_key(const kvrsch_schedule *a, const kvrsch_schedule *b) {
    // The key is text; bytes after its terminator do not tell schedules apart.
    return std::strncmp(a->key, b->key, KVRSCH_KEY_SIZE) == 0;
}

// Returns true when the notification thread is on its way.
bool notify(const Entry &e, uint8_t active) {
    try {
        // One detached thread calls the handlers in the order of registration. It works on copies
        // of the list and count, so later registrations do not disturb it. Without a copy, keep is
        // empty and the caller's schedule has to outlive this thread. Two reports close together
        // may overlap.
        std::thread([keep = e.copy, schedule = e.schedule, active, handlers = e.handlers, n = e.handler_count] {
            for (int i = 0; i < n; ++i)
                handlers[i].handler(schedule, active, handlers[i].user_data);
        }).detach();
        return true;
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    return false;
}

void loop_main() {
    Registry &r = registry();
    using Clock = std::chrono::steady_clock;
    while (r.running.load()) {
        // Taken before the work, so that the time a pass needs is part of its one-second period.
        auto t0 = Clock::now();
        // The same local scale as in register_handler; a different one there could make the first
        // pass report a change that never happened.
        int64_t now = kvrsch::cal::local_now_as_utc();
        {
            // Held for the whole pass, so a caller between kvrsch_schedule_lock and
            // kvrsch_schedule_unlock can change a registered schedule without the loop reading it
            // halfway.
            std::lock_guard lock(r.lock);
            for (Entry &e : r.entries) {
                uint8_t active = 0;
                if (kvrsch_schedule_is_active(now, e.schedule, &active) != KVRSCH_OK)
                    continue;
                if (!r.running.load())
                    break;
                // A state whose report could not be sent is tried again next second.
                if (active != e.active && notify(e, active))
                    e.active = active;
            }
        }
        std::unique_lock flags(r.flags);
        // The predicate ends the sleep at once on a stop request and ignores spurious wake-ups.
        r.changed.wait_until(flags, t0 + std::chrono::seconds(1), [&] { return !r.running.load(); });
    }
    {
        // The entries are dropped before stopped is set, so a stop does not return with them still
        // registered. Notification threads already started may still be running.
        std::lock_guard lock(r.lock);
        std::vector<Entry>().swap(r.entries);
    }
    std::lock_guard flags(r.flags);
    r.stopped = true;
    r.changed.notify_all();
}

// copy also selects how an entry is found: by key text, or by pointer. An existing entry keeps its
// own schedule, so when the keys match, the periods of the schedule passed in are ignored and only
// the handler is added.
int register_handler(kvrsch_schedule *schedule, kvrsch_schedule_handler handler, void *user_data, bool copy) {
    if (schedule == nullptr || handler == nullptr)
        return KVRSCH_ERR_NOT_SUPPORTED;
    Registry &r = registry();
    const HandlerPair pair{handler, user_data};
    std::lock_guard lock(r.lock);
    auto found = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry &e) {
        return copy ? same_key(e.schedule, schedule) : e.schedule == schedule;
    });
    if (found != r.entries.end()) {
        auto end = found->handlers.begin() + found->handler_count;
        // Registering the same pair again succeeds without a second slot, so the handler is called
        // once per change.
        if (std::find(found->handlers.begin(), end, pair) != end)
            return KVRSCH_OK;
        if (found->handler_count >= KVRSCH_MAX_HANDLERS)
            return KVRSCH_ERR_TOO_MANY_HANDLERS;
        found->handlers[found->handler_count++] = pair;
        return KVRSCH_OK;
    }

    // The state at registration is the starting point: it is not reported.
    uint8_t active = 0;
    if (int rc = kvrsch_schedule_is_active(kvrsch::cal::local_now_as_utc(), schedule, &active))
        return rc;
    try {
        Entry e;
        if (copy) {
            auto *own = new kvrsch_schedule{};
            if (kvrsch_schedule_copy(own, schedule) != KVRSCH_OK) {
                // A plain delete is enough, because a failed copy has given own no array.
                delete own;
                return KVRSCH_ERR_NO_MEMORY;
            }
            // If the control block cannot be allocated, shared_ptr runs the deleter on own before
            // it throws.
            e.copy = std::shared_ptr<kvrsch_schedule>(own, ScheduleCopyDeleter{});
            e.schedule = own;
            e.owned = 1;
        } else {
            e.schedule = schedule;
        }
        e.active = active;
        e.handlers[0] = pair;
        e.handler_count = 1;
        r.entries.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        return KVRSCH_ERR_NO_MEMORY;
    }
    return KVRSCH_OK;
}

} // namespace

extern "C" {

// Does nothing when a loop is running or still ending. Handlers have to be registered after this
// call, because it empties the registry.
int kvrsch_schedule_loop_start(void) {
    Registry &r = registry();
    {
        std::lock_guard flags(r.flags);
        if (r.running.load() || !r.stopped)
            return KVRSCH_OK;
        // Both flags change under one lock, so two starts at the same time create one thread.
        r.running.store(true);
        r.stopped = false;
    }
    {
        std::lock_guard lock(r.lock);
        std::vector<Entry>().swap(r.entries);
    }
    std::thread thread;
    try {
        thread = std::thread(loop_main);
    } catch (const std::system_error &) {
        std::lock_guard flags(r.flags);
        r.running.store(false);
        r.stopped = true;
        return KVRSCH_ERR_THREAD_CREATE;
    }
    try {
        thread.detach();
    } catch (const std::system_error &) {
        {
            // The lock is given up before the join, as loop_main needs flags to finish.
            std::lock_guard flags(r.flags);
            r.running.store(false);
            r.changed.notify_all();
        }
        thread.join();
        return KVRSCH_ERR_THREAD_DETACH;
    }
    return KVRSCH_OK;
}

// Returns once the loop thread has set stopped. The caller must not hold kvrsch_schedule_lock: the
// thread needs that mutex to drop the entries, and both would wait forever.
int kvrsch_schedule_loop_stop(void) {
    Registry &r = registry();
    std::unique_lock flags(r.flags);
    r.running.store(false);
    r.changed.notify_all();
    r.changed.wait(flags, [&] { return r.stopped; });
    return KVRSCH_OK;
}

int kvrsch_schedule_register_handler(kvrsch_schedule *schedule, kvrsch_schedule_handler handler, void *user_data) {
    return register_handler(schedule, handler, user_data, false);
}

int kvrsch_schedule_register_handler_cpy(const kvrsch_schedule *schedule, kvrsch_schedule_handler handler,
                                         void *user_data) {
    // Only read, and a new entry holds a copy, never this pointer.
    return register_handler(const_cast<kvrsch_schedule *>(schedule), handler, user_data, true);
}

int kvrsch_schedule_unregister_handler(void) { return KVRSCH_ERR_NOT_SUPPORTED; }

// Unlocking has to happen on the same thread, as std::mutex demands. Registering a handler in
// between would block, because register_handler takes the same mutex.
int kvrsch_schedule_lock(void) {
    Registry &r = registry();
    if (!r.running.load())
        return KVRSCH_OK;
    r.lock.lock();
    r.caller_holds.store(true);
    return KVRSCH_OK;
}

int kvrsch_schedule_unlock(void) {
    Registry &r = registry();
    // The exchange lets one call release the mutex; a call without a matching lock does nothing.
    if (r.caller_holds.exchange(false))
        r.lock.unlock();
    return KVRSCH_OK;
}

} // extern "C"
