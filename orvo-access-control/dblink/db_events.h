#pragma once

// Reactions of the daemon to what the database daemon pushes: row changes
// made anywhere in the cluster, new event-log entries and cluster events.
// The entity modules plug their parts in here; a part that is not plugged
// in is skipped.
#include <libmdbp/types.h>

#include <json-c/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// The tables whose rows the daemon reacts to with a broadcast.
enum db_entity {
    DB_ENTITY_PASSAGE,
    DB_ENTITY_ZONE,
    DB_ENTITY_IO_CONNECTION,
    DB_ENTITY_READER,
    DB_ENTITY_USER,
    DB_ENTITY_PRINTER,
    DB_ENTITY_REM,
    DB_ENTITY_COUNTER,
    DB_ENTITY_COUNT
};

struct db_entity_hooks {
    // The entity's JSON object as the API serves it, read from the database;
    // null when the row cannot be read. The caller owns the reference.
    json_object *(*read_json)(int64_t id);
    // Reader and REM: bring the device up. I/O connection: apply the state of
    // its schedule.
    bool (*init)(int64_t id);
    // Reader: take the device down.
    bool (*deinit)(int64_t id);
};

// Replaces the hooks of one entity (all null: none).
void db_events_register_entity(db_entity entity, const db_entity_hooks &hooks);

struct db_events_hooks {
    // Reload of all schedules after a change of the schedule table.
    bool (*schedules_reload)();
    // The global anti-passback counters as the API serves them; broadcast
    // after every user update.
    json_object *(*apb_global_json)();
    // The JSON object of a new event-log entry; null: the built-in form.
    json_object *(*log_json)(const mdbp_log *entry);
    // After a full copy of the database was installed, in this order.
    bool (*readers_deinit_all)();
    bool (*readers_init_local)();
    bool (*passages_init_local)();
    // Stop and start the schedule loop, register every schedule again and
    // re-apply the I/O schedule states.
    bool (*schedules_restart)();
    bool (*rems_reinit)();
    // Null: reset_thread_start.
    bool (*start_reset)();
};

void db_events_set_hooks(const db_events_hooks &hooks);

// How a topic message goes to the WebSocket clients; takes one reference of
// json. Null restores tul_serv_ws_broadcast_json.
using db_broadcast_fn = void (*)(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                 json_object *json);
void db_events_set_broadcast(db_broadcast_fn broadcast);

// A restore writes the schedule table many times; schedule changes up to
// 5 s after its start do not reload the schedules.
void db_events_restore_started();
// The clock the window is measured with; null restores the steady clock.
using db_clock_fn = std::chrono::steady_clock::time_point (*)();
void db_events_set_clock(db_clock_fn now);

// The three handlers as the database client calls them (arg unused).
void db_events_on_sql(const mdbp_sql_event *event, void *arg);
void db_events_on_log_insert(const mdbp_log *entry, void *arg);
void db_events_on_meta(const mdbp_meta_event *event, void *arg);

// The built-in event-log JSON object: time and id as decimal text, level,
// origin, type, data (an empty object when the entry has none).
json_object *db_events_log_json(const mdbp_log *entry);
