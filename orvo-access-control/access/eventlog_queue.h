#pragma once

// Event log entries go to the database daemon from a writer thread of their
// own, in the order they were written; no caller waits for the daemon's
// commit. An entry first waits in a small stage in memory and is written to
// a journal beside the queue file, synced before the caller goes on, so that
// neither a killed controller nor a power cut loses it: the next start
// queues what the journal holds and the daemon does not. A full stage holds
// its callers back for a while. While the daemon is away, entries wait in
// the queue file, an SQLite database with a write-ahead journal and synced
// writes: a record torn by a crash is never read back. Only a full queue
// drops an entry, and counts it in the log.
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

// Puts the entry at the end of the stage (on disk when this returns), or of
// the queue file while the daemon is away or the stage stays full; the
// writer sends it. False when the queue had no room for it (logged); a
// refusal by the daemon comes later and is logged. Without a stage journal
// the caller sends the entry itself, and false also means the daemon
// refused it.
bool eventlog_queue_write(const mdbp_log &entry);

// Entries staged or waiting in the file now.
std::int64_t eventlog_queue_length();

// The stage journal's text as the queue writes it, for tests that build
// the journal a killed controller leaves: its header (the last line the
// daemon has) and one line, numbered one above the line before it.
std::string eventlog_queue_journal_header(std::uint64_t delivered);
std::string eventlog_queue_journal_line(std::uint64_t number, const mdbp_log &entry, const std::string &data);
