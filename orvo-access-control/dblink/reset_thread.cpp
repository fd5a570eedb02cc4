// What follows this module's removal from the cluster: volatile state
// dropped, readers and schedules taken down, the schema laid out again.
#include "reset_thread.h"

#include "dblink/db_link.h"

#include <libkvr-schedule/loop.h>
#include <libtul/log.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Runs four reset steps through a table of replaceable function pointers and repeats the whole
// round until one round succeeds or the tries run out. reset_run copies the table once under the
// mutex, with defaults put in for null entries, and calls the steps without holding the lock.
// Hooks set later therefore do not reach a run in progress. On the detached thread the result of
// reset_run is dropped.
bool schedule_loop_stop() {
    const int error = kvrsch_schedule_loop_stop();
    if (error != 0) {
        tul_log_error("SCHEDULE", "Could not stop the scheduling loop, error %d\n", error);
        return false;
    }
    tul_log_info("SCHEDULE", "Stopped the scheduling thread\n");
    return true;
}

bool no_readers() { return true; }

std::mutex g_mutex;
reset_hooks g_hooks = {};

reset_hooks current_hooks() {
    std::lock_guard lock(g_mutex);
    reset_hooks h = g_hooks;
    if (h.clear_volatile == nullptr)
        h.clear_volatile = schema_reset_volatile;
    if (h.readers_deinit_all == nullptr)
        h.readers_deinit_all = no_readers;
    if (h.schedule_loop_stop == nullptr)
        h.schedule_loop_stop = schedule_loop_stop;
    if (h.schema_create == nullptr)
        h.schema_create = schema_create;
    return h;
}

// A failed volatile reset ends the try before anything else is touched. After that, a failing step
// does not stop the later ones, but one failure makes the try count as failed.
bool attempt(const reset_hooks &h) {
    if (!h.clear_volatile()) {
        tul_log_info("DB", "The in-memory database could not be reset\n");
        return false;
    }
    bool ok = true;
    if (!h.readers_deinit_all()) {
        tul_log_error("DB", "Could not de-initialize all readers\n");
        ok = false;
    }
    if (!h.schedule_loop_stop()) {
        tul_log_error("DB", "Could not stop the schedule event loop\n");
        ok = false;
    }
    if (!h.schema_create()) {
        tul_log_error("DB", "Could not re-init the SQL database\n");
        ok = false;
    }
    return ok;
}

} // namespace

void reset_thread_set_hooks(const reset_hooks &hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = hooks;
}

bool reset_run(int attempts, std::chrono::milliseconds interval) {
    const reset_hooks h = current_hooks();
    for (int i = 0; i < attempts; ++i) {
        // Waits only between tries: 5 tries at 1000 ms sleep 4 seconds at most.
        if (i > 0)
            std::this_thread::sleep_for(interval);
        if (attempt(h))
            return true;
    }
    return false;
}

bool reset_thread_start() {
    try {
        std::thread([] { reset_run(5, std::chrono::milliseconds(1000)); }).detach();
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}
