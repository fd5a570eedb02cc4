#pragma once

// After this module was removed from the cluster: drop the volatile state,
// take the readers down, stop the schedule loop and lay out the schema again.
// Readers, passages and schedules come back with the full copy of the
// database that follows.
#include <chrono>

struct reset_hooks {
    bool (*clear_volatile)();
    bool (*readers_deinit_all)();
    bool (*schedule_loop_stop)();
    bool (*schema_create)();
};

// Null entries take the defaults: the schema module's volatile reset and
// schema creation, the schedule library's loop stop, no readers to stop.
void reset_thread_set_hooks(const reset_hooks &hooks);

// Up to attempts tries, interval apart; true when one try did all four steps.
bool reset_run(int attempts, std::chrono::milliseconds interval);

// reset_run(5, 1000 ms) on a detached thread; false when it cannot start.
bool reset_thread_start();
