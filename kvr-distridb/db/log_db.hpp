#pragma once

// The daemon's event log database: entries, the tombstones of deleted
// entries, and per-device watermarks for the incremental synchronisation.
#include "db/db_connection.hpp"

#include <libmdbp/types.h>
#include <libtul/handles.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace distridb {

struct LogKey {
    std::int64_t time = 0;
    std::int64_t id = 0;
};

// A log delete object: 1 the listed entries, 2 a window in seconds, 3 all.
struct LogDelete {
    int method = 0;
    std::vector<LogKey> entries;
    std::int64_t start = 0, stop = 0;
};

// Nullopt (logged) for a malformed object or a null pointer.
std::optional<LogDelete> parse_log_delete(json_object *object);
tul::JsonPtr encode_log_delete(const LogDelete &request);

// Bits 31-8 of an entry id.
constexpr std::int64_t log_device_id(std::int64_t id) { return (id >> 8) & 0xFFFFFF; }

class LogDb {
  public:
    static constexpr const char *kFileName = "distri-db-log.db";

    // "<dir>/distri-db-log.db"; false (logged) when dir is too long.
    static bool path_in(std::string_view dir, std::string &path);

    LogDb() = default;
    LogDb(const LogDb &) = delete;
    LogDb &operator=(const LogDb &) = delete;
    ~LogDb() { close(); }

    // Opening starts the thread that adds entries to the search index in
    // chunks; closing stops it.
    bool open(const std::string &path);
    void close();

    // A duplicate (time, id) is ignored by the table and still succeeds;
    // inserted tells which it was. Inserts of several threads that wait
    // at the same time are written in one transaction; each returns once
    // that transaction is committed.
    bool insert(const mdbp_log &entry, bool *inserted = nullptr);

    // How long an insert waits for a place in the queue and then for its
    // transaction; past it the insert fails (logged).
    static constexpr std::chrono::seconds kInsertWait{30};
    // Inserts waiting at most, and written in one transaction at most.
    static constexpr std::size_t kMaxQueuedInserts = 256;
    static constexpr std::size_t kMaxBatchInserts = 64;
    // How long the writer waits for the entries of the writers it served
    // last, where there were several.
    static constexpr std::chrono::microseconds kGatherWait{300};
    // Entries added to the search index in one transaction, and how many
    // of our own new entries wake the thread that adds them.
    // A chunk holds the log lock for about 15 ms at 1M entries.
    static constexpr int kIndexChunk = 500;
    static constexpr std::int64_t kIndexAfter = 500;
    static constexpr std::chrono::milliseconds kIndexPause{2};
    bool run_delete(const LogDelete &request);
    bool rebuild_watermarks();
    // [{"device_id", "max_id"}], null on error.
    tul::JsonPtr watermarks();
    // Watermarks as they stood before the given time: per known device the
    // highest id among the entries older than it, 0 when there is none.
    tul::JsonPtr watermarks_before(std::int64_t time);
    // The newest entry's time; 0 for an empty log.
    bool newest_time(std::int64_t &time);
    // Log entry objects of the device with a greater id, in id order.
    tul::JsonPtr entries_after(std::int64_t device_id, std::int64_t max_id);
    // [{"time", "id"}] of the device with a greater id, in id order.
    tul::JsonPtr tombstones_after(std::int64_t device_id, std::int64_t max_id);
    bool is_tombstoned(std::int64_t time, std::int64_t id);
    bool apply_tombstone(std::int64_t time, std::int64_t id);
    // Marks the id as seen from its device without storing an entry, so a
    // peer does not offer a deleted entry again on every synchronisation.
    bool raise_watermark(std::int64_t id);

    // One purge step with the configured maximum (0 or less: no maximum).
    bool purge();
    void set_max_logcount(std::int64_t max);
    void set_inline_purge(bool on);

  private:
    // An insert waiting for, or in, a group transaction. Shared, so an
    // insert that gave up waiting leaves nothing dangling to the writer.
    struct PendingInsert {
        mdbp_log entry{}; // data stays null: the text below is stored
        std::string data;
        bool taken = false, done = false, ok = false, added = false;
    };
    using Batch = std::vector<std::shared_ptr<PendingInsert>>;

    static void add_derived(sqlite3 *db, const char *name, const char *script, const char *what);
    static void add_local_indexes(sqlite3 *db);
    // The connection's statement for the fixed text, prepared once; null
    // (logged with the message) when it cannot be prepared.
    sqlite3_stmt *statement(const char *sql, const char *prepare_failed);
    void write_batch(Batch &batch);
    void start_indexer();
    void stop_indexer();
    void index_loop();
    // One chunk; true when it added entries (there may be more).
    bool index_chunk();
    bool insert_one_locked(PendingInsert &pending);
    bool ready(const char *what);
    bool update_watermark(std::int64_t id);
    bool rebuild_watermarks_locked();
    bool purge_locked();
    // The number of entries, kept by this connection's own writes and read
    // again only when another connection has changed the file.
    bool entry_count_locked(std::int64_t &count);
    void forget_entry_count() { entries_ = -1; }
    void count_removed(std::int64_t removed) {
        if (entries_ >= 0)
            entries_ -= removed;
    }
    bool delete_list(const std::vector<LogKey> &entries);
    bool delete_window(std::int64_t start_s, std::int64_t stop_s);
    bool delete_all();
    template <typename Bind, typename Row>
    tul::JsonPtr read_list(const char *sql, const char *prepare_failed, const char *read_failed, Bind bind, Row row);

    std::mutex mutex_; // the log lock
    DbPtr db_;
    std::string path_;
    std::int64_t max_logcount_ = 0;
    bool inline_purge_ = false;
    std::int64_t entries_ = -1; // -1: not known
    std::int64_t data_version_ = 0;
    std::vector<std::pair<const char *, StatementPtr>> statements_; // by SQL text

    std::mutex queue_mutex_; // guards the five below; never held with the log lock
    std::condition_variable queue_changed_;
    std::deque<std::shared_ptr<PendingInsert>> queue_;
    bool writing_ = false;
    bool gathering_ = false; // the writer waits a moment for more entries
    std::size_t last_batch_ = 0, batch_before_ = 0;

    std::int64_t unindexed_ = 0; // under the log lock: our entries since the index caught up
    std::mutex index_mutex_;     // guards the three below; taken after the log lock, never before
    std::condition_variable index_changed_;
    bool index_wanted_ = false, index_stop_ = false;
    std::thread indexer_;
};

} // namespace distridb
