#pragma once

// Event log entries that cannot be written while the database daemon is
// away wait in a file of their own and are written, in order, once it is
// back. The file is an SQLite database with a write-ahead journal, so it
// survives a restart of this daemon too: a record torn by a crash is never
// read back. Only a full queue drops an entry, and counts it in the log.
#include <libmdbp/types.h>

#include <cstdint>
#include <string>

struct EventlogQueueLimits {
    std::int64_t max_entries = 10000;
    std::int64_t max_bytes = 4 * 1024 * 1024;
};

// Opens the queue file (creating it) and starts the thread that writes what
// waits in it. False when the file cannot be had: entries then go straight
// to the daemon and are lost when it is away, as each failure logs.
bool eventlog_queue_open(const std::string &path, EventlogQueueLimits limits);

// Stops the thread (after the call in flight, at most its deadline) and
// closes the file; what still waits stays in it for the next open.
void eventlog_queue_close();

// Writes the entry now when nothing waits before it and the daemon answers;
// otherwise it waits at the end of the queue. False when the daemon refused
// the entry or the queue had no room for it (both logged).
bool eventlog_queue_write(const mdbp_log &entry);

// Entries waiting now.
std::int64_t eventlog_queue_length();
