#pragma once

// The schedule event loop of the daemon: every schedule of the database is
// registered with the schedule library, which reports each change of
// activity to the listeners (I/O connections, scenarios).
#include <libkvr-schedule/loop.h>

#include <cstdint>

// Starts the schedule event loop and registers every schedule of the database.
bool schedules_start();

// Stops the loop, starts it again with the schedules as they are now and
// re-applies the schedule state of this module's outputs. Used after a
// change of the schedule table, a full synchronisation and a restore.
bool schedules_reload();

// Told of every change of a registered schedule: its id as unsigned
// decimal text and whether it is active now. Listeners are kept for the
// life of the process; false when there is no room for another.
using schedules_listener = void (*)(const char *id_text, bool active);
bool schedules_add_listener(schedules_listener listener);

// Runs at the end of every reload (null: none).
void schedules_set_after_reload(bool (*after_reload)());

// One schedule with a handler of the caller's; active_now, when given, is
// whether the schedule is active at this moment.
bool schedules_register_one(int64_t id, kvrsch_schedule_handler handler, void *user_data, bool *active_now);

// A schedule that cannot be read is inactive.
bool schedules_is_active(int64_t id);

// The key the schedule library knows the schedule by.
void schedules_key(int64_t id, char (&key)[KVRSCH_KEY_SIZE]);
