// The file where event-log entries wait, bounded, while the database daemon
// is away, and the writer that empties it in order once it is back.
#include "eventlog_queue.h"

#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char *kTag = "DB";
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
    "id INTEGER NOT NULL, level INTEGER NOT NULL, origin INTEGER NOT NULL, type INTEGER NOT NULL, "
    "data TEXT NOT NULL);";
// Every queued entry is on disk before the call returns.
constexpr const char *kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
// What a record costs beyond its data text, for the byte bound.
constexpr std::int64_t kRecordOverhead = 48;
// Entries written per pass before the written ones leave the file: one sync
// per batch, not per entry.
constexpr int kBatch = 64;
// How long the writer waits before it tries a daemon that did not answer.
constexpr auto kRetry = 500ms;
// A full spell logs its first drop and then every this many.
constexpr std::uint64_t kDropReport = 100;

struct Finalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

enum class Verdict { written, refused, unreachable };

// One attempt at the daemon. A refusal is final and logged; no answer is
// not, and what to do then is the caller's.
Verdict send(const mdbp_log &entry) {
    if (mdbp_log_insert_entry(&entry)) {
        if (mdbp_status() == 0)
            return Verdict::written;
        tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return Verdict::refused;
    }
    return Verdict::unreachable;
}

std::string data_text(const mdbp_log &entry) {
    return entry.data ? json_object_to_json_string_ext(entry.data, JSON_C_TO_STRING_PLAIN) : "{}";
}

struct Row {
    std::int64_t seq = 0;
    std::int64_t size = 0;
    mdbp_log entry{};
    tul::JsonPtr data;
};

class Queue {
  public:
    bool open(const std::string &path, EventlogQueueLimits limits) {
        std::lock_guard lock(q_);
        if (db_)
            return true;
        if (!open_file(path)) {
            // A file that is no database at all is put aside: a new queue
            // is better than none.
            std::string aside = path + ".corrupt";
            if (std::rename(path.c_str(), aside.c_str()) != 0 || !open_file(path))
                return false;
            tul_log_error(kTag, "The event log queue '%s' could not be read; it was moved to '%s'\n", path.c_str(),
                          aside.c_str());
        }
        path_ = path;
        limits_ = limits;
        stop_ = false;
        try {
            writer_ = std::thread([this] { write_loop(); });
        } catch (const std::system_error &error) {
            tul_log_error(kTag, "Could not start the event log queue writer: %s\n", error.what());
            close_file();
            return false;
        }
        if (count_ > 0)
            tul_log_info(kTag, "%lld event log entries wait in '%s' from before\n", static_cast<long long>(count_),
                         path_.c_str());
        return true;
    }

    void close() {
        {
            std::lock_guard lock(q_);
            stop_ = true;
            wake_.notify_all();
        }
        if (writer_.joinable())
            writer_.join();
        std::lock_guard lock(q_);
        close_file();
    }

    bool write(const mdbp_log &entry) {
        std::unique_lock q(q_);
        if (!db_) {
            q.unlock();
            return write_unqueued(entry);
        }
        if (count_ > 0)
            return enqueue(entry);
        q.unlock();
        // Nothing waits: the entry may go straight out, but no entry that
        // fails meanwhile may be queued before it.
        std::lock_guard s(send_);
        q.lock();
        if (count_ > 0)
            return enqueue(entry);
        q.unlock();
        Verdict verdict = send(entry);
        if (verdict != Verdict::unreachable)
            return verdict == Verdict::written;
        q.lock();
        if (!db_)
            return false;
        if (!outage_) {
            outage_ = true;
            tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
            tul_log_warning(kTag, "Event log entries wait in '%s' until the database answers\n", path_.c_str());
        }
        return enqueue(entry);
    }

    std::int64_t length() {
        std::lock_guard lock(q_);
        return count_;
    }

  private:
    // Today's way without a queue: one attempt.
    static bool write_unqueued(const mdbp_log &entry) {
        Verdict verdict = send(entry);
        if (verdict == Verdict::unreachable)
            tul_log_error(kTag, "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return verdict == Verdict::written;
    }

    bool open_file(const std::string &path) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        Statement totals;
        if (rc == SQLITE_OK) {
            sqlite3_stmt *raw = nullptr;
            rc = sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(length(data)), 0) FROM pending", -1, &raw,
                                    nullptr);
            totals.reset(raw);
        }
        if (rc == SQLITE_OK && sqlite3_step(totals.get()) != SQLITE_ROW)
            rc = sqlite3_errcode(db);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, "Could not open the event log queue '%s' (%d): %s\n", path.c_str(), rc,
                          db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            totals.reset();
            sqlite3_close(db);
            return false;
        }
        count_ = sqlite3_column_int64(totals.get(), 0);
        bytes_ = sqlite3_column_int64(totals.get(), 1) + count_ * kRecordOverhead;
        totals.reset();
        db_ = db;
        return true;
    }

    void close_file() {
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
    }

    Statement prepare(const char *sql) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
            tul_log_error(kTag, "Could not prepare an event log queue statement (%d): %s\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            return nullptr;
        }
        return Statement(raw);
    }

    // At the end of the queue, or dropped when there is no room; q_ is held.
    bool enqueue(const mdbp_log &entry) {
        const std::string data = data_text(entry);
        const std::int64_t size = static_cast<std::int64_t>(data.size()) + kRecordOverhead;
        if (count_ + 1 > limits_.max_entries || bytes_ + size > limits_.max_bytes) {
            ++dropped_;
            if (dropped_ == 1)
                tul_log_error(kTag,
                              "The event log queue is full (%lld entries, %lld bytes): new entries are dropped\n",
                              static_cast<long long>(count_), static_cast<long long>(bytes_));
            else if (dropped_ % kDropReport == 0)
                tul_log_error(kTag, "%llu event log entries dropped, the queue is still full\n",
                              static_cast<unsigned long long>(dropped_));
            return false;
        }
        Statement insert = prepare("INSERT INTO pending (time, id, level, origin, type, data) VALUES (?,?,?,?,?,?)");
        if (!insert)
            return false;
        sqlite3_bind_int64(insert.get(), 1, entry.time);
        sqlite3_bind_int64(insert.get(), 2, entry.id);
        sqlite3_bind_int(insert.get(), 3, entry.level);
        sqlite3_bind_int(insert.get(), 4, entry.origin);
        sqlite3_bind_int(insert.get(), 5, entry.type);
        sqlite3_bind_text(insert.get(), 6, data.c_str(), static_cast<int>(data.size()), SQLITE_STATIC);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            tul_log_error(kTag, "Could not queue an event log entry (%d): %s; it is dropped\n", sqlite3_errcode(db_),
                          sqlite3_errmsg(db_));
            return false;
        }
        if (dropped_ > 0) {
            tul_log_error(kTag, "%llu event log entries were dropped while the queue was full\n",
                          static_cast<unsigned long long>(dropped_));
            dropped_ = 0;
        }
        ++count_;
        bytes_ += size;
        wake_.notify_all();
        return true;
    }

    // The oldest entries, up to a batch; q_ is held.
    std::vector<Row> head() {
        std::vector<Row> rows;
        Statement select =
            prepare("SELECT seq, time, id, level, origin, type, data FROM pending ORDER BY seq LIMIT ?");
        if (!select)
            return rows;
        sqlite3_bind_int(select.get(), 1, kBatch);
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
            Row row;
            row.seq = sqlite3_column_int64(select.get(), 0);
            row.entry.time = sqlite3_column_int64(select.get(), 1);
            row.entry.id = sqlite3_column_int64(select.get(), 2);
            row.entry.level = sqlite3_column_int(select.get(), 3);
            row.entry.origin = sqlite3_column_int(select.get(), 4);
            row.entry.type = sqlite3_column_int(select.get(), 5);
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(select.get(), 6));
            row.size = sqlite3_column_bytes(select.get(), 6) + kRecordOverhead;
            row.data.reset(json_tokener_parse(text ? text : "{}"));
            row.entry.data = row.data.get();
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The written entries leave the file; q_ is held.
    void remove_through(std::int64_t seq, std::int64_t count, std::int64_t size) {
        Statement remove = prepare("DELETE FROM pending WHERE seq <= ?");
        if (!remove)
            return;
        sqlite3_bind_int64(remove.get(), 1, seq);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) {
            // They are written again on the next pass; the log keeps one
            // of each.
            tul_log_error(kTag, "Could not remove written event log entries from the queue (%d): %s\n",
                          sqlite3_errcode(db_), sqlite3_errmsg(db_));
            return;
        }
        count_ -= count;
        bytes_ -= size;
        written_ += static_cast<std::uint64_t>(count);
        if (count_ == 0) {
            tul_log_info(kTag, "The database answers again: %llu waiting event log entries were written\n",
                         static_cast<unsigned long long>(written_));
            written_ = 0;
            outage_ = false;
        }
    }

    void write_loop() {
        for (;;) {
            {
                std::unique_lock q(q_);
                wake_.wait(q, [&] { return stop_ || count_ > 0; });
                if (stop_)
                    return;
            }
            bool blocked = false;
            {
                std::lock_guard s(send_);
                std::vector<Row> rows;
                {
                    std::lock_guard q(q_);
                    rows = head();
                }
                std::int64_t last = 0, count = 0, size = 0;
                for (const Row &row : rows) {
                    if (send(row.entry) == Verdict::unreachable) {
                        blocked = true;
                        break;
                    }
                    last = row.seq;
                    ++count;
                    size += row.size;
                    std::lock_guard q(q_);
                    if (stop_)
                        break;
                }
                std::lock_guard q(q_);
                if (count > 0)
                    remove_through(last, count, size);
                else if (rows.empty())
                    blocked = true; // unreadable: try again later rather than spin
            }
            if (blocked) {
                std::unique_lock q(q_);
                wake_.wait_for(q, kRetry, [&] { return stop_; });
            }
        }
    }

    std::mutex q_; // the file and the figures below
    std::condition_variable wake_;
    sqlite3 *db_ = nullptr;
    std::string path_;
    EventlogQueueLimits limits_;
    std::int64_t count_ = 0;
    std::int64_t bytes_ = 0;
    std::uint64_t dropped_ = 0; // in the current full spell
    std::uint64_t written_ = 0; // since the outage began
    bool outage_ = false;
    bool stop_ = false;

    // Held while an entry is on its way to the daemon, so that the order of
    // the entries is the order they reach it.
    std::mutex send_;
    std::thread writer_;
};

// Never destroyed: a writer at process exit must not find it gone.
Queue &queue() {
    static Queue *instance = new Queue;
    return *instance;
}

} // namespace

bool eventlog_queue_open(const std::string &path, EventlogQueueLimits limits) { return queue().open(path, limits); }

void eventlog_queue_close() { queue().close(); }

bool eventlog_queue_write(const mdbp_log &entry) { return queue().write(entry); }

std::int64_t eventlog_queue_length() { return queue().length(); }
