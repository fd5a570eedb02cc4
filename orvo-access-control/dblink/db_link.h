#pragma once

// The link to the database daemon: connects (retrying until it answers),
// attaches the in-memory tables, creates the schema and installs the event
// handlers the wiring gave it. The link does not know what reacts to the
// events.
#include <libmdbp/client.h>

#include <chrono>
#include <cstdint>

// What the database client calls for pushed events, installed once the
// schema exists so that no event arrives before the tables do. A null
// handler leaves that kind of event unhandled.
struct db_link_handlers {
    mdbp_sql_event_handler sql = nullptr;
    mdbp_log_insert_event_handler log_insert = nullptr;
    mdbp_meta_event_handler meta = nullptr;
};
// Set before connecting; a later connect installs these.
void db_link_set_handlers(const db_link_handlers &handlers);

// The directories come from the configuration; the daemon's port is 23456
// unless the environment sets ORVO_DISTRIDB_PORT (modules side by side on
// one machine, tests).
bool db_link_connect();

// The same with everything given; retry is the pause between attempts.
bool db_link_connect_to(const char *sql_dir, const char *log_dir, uint16_t port, std::chrono::milliseconds retry);

// The port db_link_connect uses.
uint16_t db_link_port();

// Provided by the schema module; until it is linked in, weak stand-ins that
// succeed.
bool schema_attach_memdb();
bool schema_create();
bool schema_reset_volatile();
