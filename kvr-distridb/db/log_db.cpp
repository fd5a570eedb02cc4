// The event log database: entries, tombstones of deleted entries and the
// per-device watermarks, and the queries and purges on them.
#include "db/log_db.hpp"

#include <libmdbp/protocol.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace distridb {

namespace {

constexpr const char *kTag = "DATABASE-LOG";
constexpr int kPurgeBatch = 100;

// Other processes only read this file, so a rollback journal on disk is
// enough; FULL because outside WAL, NORMAL can lose the last commits when
// the power goes.
constexpr const char *kPragmas = "PRAGMA journal_mode=TRUNCATE;PRAGMA synchronous=FULL;";

// Runs on each open, hence IF NOT EXISTS throughout. The device number is bits 8 to 31 of an id:
// 0x1205 >> 8 is 0x12, device 18. The two indexes are on that expression, so queries must spell it
// the same way for the engine to use them. The key (time, id) is what makes a repeated entry
// collide, and the log table keeps its implicit ROWID, which purging orders by.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS log (time INTEGER NOT NULL,id INTEGER NOT NULL,level INTEGER NOT NULL,origin INTEGER "
    "NOT NULL,type INTEGER NOT NULL,data TEXT NOT NULL,PRIMARY KEY (time, id));CREATE TABLE IF NOT EXISTS "
    "log_tombstone (time INTEGER NOT NULL,id INTEGER NOT NULL,deleted_at INTEGER NOT NULL,PRIMARY KEY (time, "
    "id));CREATE TABLE IF NOT EXISTS log_watermark (device_id INTEGER NOT NULL PRIMARY KEY,max_id INTEGER NOT "
    "NULL);CREATE INDEX IF NOT EXISTS idx_log_device_id ON log (((id >> 8) & 0xFFFFFF), id);CREATE INDEX IF NOT "
    "EXISTS idx_log_tombstone_device_id ON log_tombstone (((id >> 8) & 0xFFFFFF), id);";

// The search index of the page query: the trigrams of each entry's text,
// lowered as LIKE folds case (ASCII only). It holds no copy of the text and
// is local to this file: peers still exchange entries. It covers exactly
// the entries up to the rowid in log_fts_state; readers search the text of
// the newer ones. Entries are added to it in chunks, off the insert path
// (one index segment per chunk instead of one per commit); triggers keep
// the covered part right through every write, ours or another program's,
// in the same transaction. An older file starts with nothing covered.
constexpr const char *kSearchIndexName = "log_fts_state";
constexpr const char *kSearchIndex =
    "CREATE VIRTUAL TABLE log_fts USING fts5(data, content='', tokenize='trigram case_sensitive 1');"
    "CREATE TABLE log_fts_state (upto INTEGER NOT NULL);INSERT INTO log_fts_state VALUES (0);"
    "CREATE TRIGGER log_fts_insert AFTER INSERT ON log WHEN new.rowid <= (SELECT upto FROM log_fts_state) BEGIN "
    "INSERT INTO log_fts(rowid, data) VALUES (new.rowid, lower(new.data)); END;"
    "CREATE TRIGGER log_fts_delete AFTER DELETE ON log WHEN old.rowid <= (SELECT upto FROM log_fts_state) BEGIN "
    "INSERT INTO log_fts(log_fts, rowid, data) VALUES ('delete', old.rowid, lower(old.data)); END;"
    "CREATE TRIGGER log_fts_update AFTER UPDATE ON log BEGIN INSERT INTO log_fts(log_fts, rowid, data) SELECT "
    "'delete', old.rowid, lower(old.data) WHERE old.rowid <= (SELECT upto FROM log_fts_state); INSERT INTO "
    "log_fts(rowid, data) SELECT new.rowid, lower(new.data) WHERE new.rowid <= (SELECT upto FROM log_fts_state); "
    "END;";
// One chunk: the next entries by rowid into the index, and the covered
// part moved to the last of them.
constexpr const char *kSearchIndexChunk =
    "INSERT INTO log_fts(rowid, data) SELECT rowid, lower(data) FROM log WHERE rowid > (SELECT upto FROM "
    "log_fts_state) ORDER BY rowid LIMIT %d;UPDATE log_fts_state SET upto = (SELECT COALESCE(MAX(rowid), "
    "log_fts_state.upto) FROM (SELECT rowid FROM log WHERE rowid > log_fts_state.upto ORDER BY rowid LIMIT %d));";
constexpr const char *kSearchIndexBehind =
    "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM log) > (SELECT upto FROM log_fts_state)";

// The number of entries per level, origin and type, kept by triggers like
// the search index: a page over the whole log is counted from it instead
// of by walking every entry.
constexpr const char *kEntryCountsName = "log_entry_count";
constexpr const char *kEntryCounts =
    "CREATE TABLE log_entry_count (level INTEGER NOT NULL,origin INTEGER NOT NULL,type INTEGER NOT NULL,entries "
    "INTEGER NOT NULL,PRIMARY KEY (level, origin, type)) WITHOUT ROWID;"
    "CREATE TRIGGER log_entry_count_insert AFTER INSERT ON log BEGIN INSERT INTO log_entry_count VALUES "
    "(new.level, new.origin, new.type, 1) ON CONFLICT DO UPDATE SET entries = entries + 1; END;"
    "CREATE TRIGGER log_entry_count_delete AFTER DELETE ON log BEGIN UPDATE log_entry_count SET entries = entries "
    "- 1 WHERE level = old.level AND origin = old.origin AND type = old.type; END;"
    "CREATE TRIGGER log_entry_count_update AFTER UPDATE OF level, origin, type ON log BEGIN UPDATE "
    "log_entry_count SET entries = entries - 1 WHERE level = old.level AND origin = old.origin AND type = "
    "old.type; INSERT INTO log_entry_count VALUES (new.level, new.origin, new.type, 1) ON CONFLICT DO UPDATE SET "
    "entries = entries + 1; END;"
    "INSERT INTO log_entry_count SELECT level, origin, type, COUNT(*) FROM log GROUP BY level, origin, type;";

// The purge drops expired tombstones after every insert; without this the
// drop reads every tombstone, and a full log keeps about as many
// tombstones as entries.
constexpr const char *kTombstoneExpiryIndex =
    "CREATE INDEX IF NOT EXISTS idx_log_tombstone_deleted_at ON log_tombstone (deleted_at);";

constexpr const char *kInsert = "INSERT OR IGNORE INTO log(time,id,level,origin,type,data) VALUES (?,?,?,?,?,?)";
constexpr const char *kWatermarkUpdate =
    "INSERT INTO log_watermark (device_id, max_id) VALUES (?, ?) ON CONFLICT(device_id) DO UPDATE SET max_id = "
    "MAX(max_id, excluded.max_id)";
constexpr const char *kTombstoneInsert = "INSERT OR IGNORE INTO log_tombstone (time, id, deleted_at) VALUES (?, ?, ?)";
constexpr const char *kDeleteOne = "DELETE FROM log WHERE time = ? AND id = ?";
constexpr const char *kWindowTombstones =
    "INSERT OR IGNORE INTO log_tombstone (time, id, deleted_at) SELECT time, id, ? FROM log WHERE time BETWEEN ? AND ?";
constexpr const char *kDeleteWindow = "DELETE FROM log WHERE time BETWEEN ? AND ?";
// Run as one transaction; the vacuum only gives the space back.
constexpr const char *kDeleteAll = "DELETE FROM log;DELETE FROM log_tombstone;DELETE FROM log_watermark;";
constexpr const char *kVacuum = "VACUUM;";
constexpr const char *kRebuildWatermarks =
    "DELETE FROM log_watermark;INSERT INTO log_watermark (device_id, max_id) SELECT (id >> 8) & 0xFFFFFF, MAX(id) "
    "FROM log GROUP BY (id >> 8) & 0xFFFFFF;";
constexpr const char *kWatermarks = "SELECT device_id, max_id FROM log_watermark";
constexpr const char *kWatermarksBefore =
    "SELECT w.device_id, COALESCE((SELECT MAX(id) FROM log WHERE (id >> 8) & 0xFFFFFF = w.device_id AND time < ?), 0) "
    "FROM log_watermark w";
constexpr const char *kNewestTime = "SELECT COALESCE(MAX(time), 0) FROM log";
constexpr const char *kEntriesAfter = "SELECT time, id, level, origin, type, data FROM log WHERE (id >> 8) & 0xFFFFFF "
                                      "= ? AND id > ? ORDER BY id ASC";
constexpr const char *kTombstonesAfter =
    "SELECT time, id FROM log_tombstone WHERE (id >> 8) & 0xFFFFFF = ? AND id > ? ORDER BY id ASC";
constexpr const char *kIsTombstoned = "SELECT COUNT(*) FROM log_tombstone WHERE time = ? AND id = ?";
constexpr const char *kCount = "SELECT COUNT(*) FROM log";
constexpr const char *kDataVersion = "PRAGMA data_version";
constexpr const char *kPurgeTombstones =
    "INSERT OR IGNORE INTO log_tombstone (time, id, deleted_at) SELECT time, id, %llu FROM log ORDER BY ROWID ASC "
    "LIMIT %d;";
constexpr const char *kPurgeOldest =
    "DELETE FROM log WHERE ROWID IN (SELECT ROWID FROM log ORDER BY ROWID ASC LIMIT %d);";
constexpr const char *kDropExpiredTombstones =
    "DELETE FROM log_tombstone WHERE deleted_at < (SELECT MIN(time) FROM log);";

std::int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock time rather than a steady clock, because deletion times are stored on disk and
    // compared with entry times.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}


// The new statement replaces whatever the owner held; on failure the engine sets the raw pointer
// to null, so the owner ends up empty.
int prepare(sqlite3 *db, const char *sql, StatementPtr &statement) {
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    statement.reset(raw);
    return rc;
}

template <typename... Values> void bind_all(sqlite3_stmt *statement, Values... values) {
    // Parameters count from 1, and the comma fold runs left to right, so the arguments must be in
    // the order of the question marks in the SQL.
    int index = 0;
    (sqlite3_bind_int64(statement, ++index, static_cast<sqlite3_int64>(values)), ...);
}

// Steps to the end; leaves the statement reset for the next binding.
int run(sqlite3_stmt *statement) {
    // The code comes from the last step, and rows are passed over. Resetting repeats the step's
    // error, so callers can still fetch its text with sqlite3_errmsg. Done is reported as
    // SQLITE_OK to give callers one value to compare with.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int exec(sqlite3 *db, const char *sql, std::string &error) {
    char *message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    SqliteText owner(message);
    // Copied into the string here because the engine's own message is freed when this function
    // returns.
    error = rc == SQLITE_OK ? "" : message ? message : sqlite3_errstr(rc);
    return rc;
}

// Null data is stored as an empty object, as a client would have sent it:
// readers of this file take non-JSON data for a broken entry.
std::string data_text(json_object *data) { return data ? mdbp::to_text(data) : std::string("{}"); }

// The stored text as JSON; text that is not JSON travels as a string.
tul::JsonPtr data_value(const unsigned char *text, int bytes) {
    const char *chars = text ? reinterpret_cast<const char *>(text) : "";
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(), json_tokener_free);
    if (!tokener)
        return nullptr;
    // Length -1 lets the parser see the terminating zero, without which a bare number such as 12
    // would count as unfinished.
    tul::JsonPtr value(json_tokener_parse_ex(tokener.get(), chars, -1));
    // The parser must also have used up the text: for "12 abc" it succeeds on the 12 but stops
    // early, so the whole text is returned as a string. Success is judged by the error code
    // because the valid JSON text null yields a null pointer.
    if (json_tokener_get_error(tokener.get()) == json_tokener_success &&
        json_tokener_get_parse_end(tokener.get()) == static_cast<std::size_t>(bytes))
        return value;
    return tul::JsonPtr(json_object_new_string_len(chars, bytes));
}

json_object *required(json_object *parent, const char *key) {
    json_object *value = tul::json::member(parent, key);
    if (!value)
        tul_log_error(kTag, "Could not find key '%s' in parent object\n", key);
    return value;
}

bool required_int64(json_object *parent, const char *key, std::int64_t &out) {
    json_object *value = required(parent, key);
    if (!value)
        return false;
    // Asks for a JSON integer instead of letting the library convert, so "5" in quotes or 5.0 is
    // refused.
    if (!json_object_is_type(value, json_type_int)) {
        tul_log_error(kTag, "Could not find key '%s' in parent object\n", key);
        return false;
    }
    out = json_object_get_int64(value);
    return true;
}

// An empty array is accepted and gives an empty list. On false the list may be partly filled and
// must be dropped, as parse_log_delete does with the whole request.
bool parse_entries(json_object *object, std::vector<LogKey> &entries) {
    json_object *list = required(object, "entries");
    if (!list)
        return false;
    if (!json_object_is_type(list, json_type_array)) {
        tul_log_error(kTag, "Could not find key '%s' in parent object\n", "entries");
        return false;
    }
    const std::size_t count = json_object_array_length(list);
    try {
        entries.reserve(count);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve space for the incoming log entries (%d): %s\n", ENOMEM,
                      std::strerror(ENOMEM));
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(list, i);
        LogKey key;
        if (!required_int64(item, "time", key.time) || !required_int64(item, "id", key.id))
            return false;
        entries.push_back(key);
    }
    return true;
}

} // namespace

// The method decides which other fields must be present: 1 needs "entries", 2 needs "start" and
// "stop", 3 needs nothing more. One missing or mistyped field rejects the whole request.
std::optional<LogDelete> parse_log_delete(json_object *object) {
    LogDelete request;
    std::int64_t method = 0;
    if (!required_int64(object, "method", method))
        return std::nullopt;
    switch (method) {
    case 1:
        if (!parse_entries(object, request.entries))
            return std::nullopt;
        break;
    case 2:
        if (!required_int64(object, "start", request.start) || !required_int64(object, "stop", request.stop))
            return std::nullopt;
        break;
    case 3:
        break;
    default:
        tul_log_error(kTag, "Unknown log delete method %d\n", static_cast<int>(method));
        return std::nullopt;
    }
    // Only 1, 2 or 3 gets this far, so the narrowing loses nothing.
    request.method = static_cast<int>(method);
    return request;
}

tul::JsonPtr encode_log_delete(const LogDelete &request) {
    switch (request.method) {
    case 1: {
        tul::JsonPtr object(json_object_new_object());
        tul::JsonPtr list(json_object_new_array());
        if (!object || !list)
            return nullptr;
        for (const LogKey &key : request.entries) {
            tul::JsonPtr item(json_object_new_object());
            if (!item)
                return nullptr;
            tul::json::put(item.get(), "time", json_object_new_int64(key.time));
            tul::json::put(item.get(), "id", json_object_new_int64(key.id));
            if (json_object_array_add(list.get(), item.get()) != 0)
                return nullptr;
            item.release();
        }
        tul::json::put(object.get(), "method", json_object_new_int(1));
        tul::json::put(object.get(), "entries", list.release());
        return object;
    }
    case 2:
        return mdbp::encode_log_delete_window(request.start, request.stop);
    case 3:
        return mdbp::encode_log_delete_all();
    default:
        return nullptr;
    }
}

bool LogDb::path_in(std::string_view dir, std::string &path) { return db_path_in(dir, kFileName, path, kTag); }

bool LogDb::open(const std::string &path) {
    DbPtr db = db_open(path, kPragmas);
    if (!db)
        return false;
    std::string error;
    int rc = exec(db.get(), kSchema, error);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not create the log database schema (%d): %s\n", rc, error.c_str());
        return false;
    }
    add_local_indexes(db.get());
    std::lock_guard lock(mutex_);
    statements_.clear();
    db_ = std::move(db);
    path_ = path;
    forget_entry_count();
    if (!rebuild_watermarks_locked()) {
        tul_log_error(kTag, "Could not rebuild watermarks on init\n");
        statements_.clear();
        db_.reset();
        path_.clear();
        return false;
    }
    start_indexer();
    return true;
}

// Caller holds the log lock.
void LogDb::start_indexer() {
    std::lock_guard lock(index_mutex_);
    index_wanted_ = true; // an older file, or entries another program wrote
    if (indexer_.joinable())
        return;
    index_stop_ = false;
    try {
        indexer_ = std::thread([this] { index_loop(); });
    } catch (const std::system_error &error) {
        // The page query still finds the entries, by their text.
        tul_log_warning(kTag, "Could not start the search index thread (%d): %s\n", error.code().value(),
                        error.what());
    }
}

void LogDb::stop_indexer() {
    {
        std::lock_guard lock(index_mutex_);
        index_stop_ = true;
    }
    index_changed_.notify_all();
    if (indexer_.joinable())
        indexer_.join();
}

void LogDb::index_loop() {
    for (;;) {
        {
            std::unique_lock lock(index_mutex_);
            if (index_stop_)
                return;
            // Once a second at least: entries that another program wrote
            // wake nobody.
            if (!index_wanted_)
                index_changed_.wait_for(lock, std::chrono::seconds(1));
            if (index_stop_)
                return;
            index_wanted_ = false;
        }
        while (index_chunk()) {
            // A pause between chunks: the inserts waiting for the log lock
            // take it here, also while a large file is being covered.
            std::unique_lock lock(index_mutex_);
            if (index_stop_ || index_changed_.wait_for(lock, kIndexPause, [this] { return index_stop_; }))
                return;
        }
    }
}

bool LogDb::index_chunk() {
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    sqlite3 *db = db_.get();
    StatementPtr behind;
    // No index in this file (it could not be added): nothing to do.
    if (prepare(db, kSearchIndexBehind, behind) != SQLITE_OK || sqlite3_step(behind.get()) != SQLITE_ROW)
        return false;
    if (sqlite3_column_int64(behind.get(), 0) == 0) {
        unindexed_ = 0;
        return false;
    }
    behind.reset();
    char sql[512];
    std::snprintf(sql, sizeof sql, kSearchIndexChunk, kIndexChunk, kIndexChunk);
    std::string error;
    int rc = SQLITE_ERROR;
    if (db_begin(db)) {
        rc = exec(db, sql, error);
        if (rc == SQLITE_OK && !db_commit(db)) {
            rc = sqlite3_errcode(db);
            error = sqlite3_errmsg(db);
        }
        if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
            db_rollback(db);
    } else {
        error = sqlite3_errmsg(db);
    }
    if (rc != SQLITE_OK) {
        // Tried again at the next wake; meanwhile the text is searched.
        tul_log_warning(kTag, "Could not add entries to the search index (%d): %s\n", rc, error.c_str());
        return false;
    }
    return true;
}

// Indexes of this file alone, which no peer sees; created, and filled from
// the rows, for a file that predates them.
void LogDb::add_local_indexes(sqlite3 *db) {
    std::string error;
    int rc = exec(db, kTombstoneExpiryIndex, error);
    if (rc != SQLITE_OK)
        tul_log_warning(kTag, "Could not add the tombstone expiry index to the log database (%d): %s\n", rc,
                        error.c_str());
    add_derived(db, kSearchIndexName, kSearchIndex, "search index");
    add_derived(db, kEntryCountsName, kEntryCounts, "entry counts");
}

// Without them the page query reads the entries themselves: slower, the
// same answer, so a file that cannot take them still serves. Each is
// created and filled in one transaction, so a reader sees none or all.
void LogDb::add_derived(sqlite3 *db, const char *name, const char *script, const char *what) {
    StatementPtr statement;
    int rc = prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", statement);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC);
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW && sqlite3_column_int64(statement.get(), 0) > 0)
            return;
    }
    statement.reset();
    std::string error;
    if (rc == SQLITE_ROW && db_begin(db)) {
        rc = exec(db, script, error);
        if (rc == SQLITE_OK && !db_commit(db)) {
            rc = sqlite3_errcode(db);
            error = sqlite3_errmsg(db);
        }
        if (rc == SQLITE_OK)
            return;
        db_rollback(db);
    } else if (error.empty()) {
        error = sqlite3_errmsg(db);
    }
    tul_log_warning(kTag, "Could not add the %s to the log database (%d): %s\n", what, rc, error.c_str());
}

void LogDb::close() {
    stop_indexer();
    std::lock_guard lock(mutex_);
    statements_.clear();
    db_.reset();
    path_.clear();
    forget_entry_count();
}

// Takes effect at the next purge; zero or a negative value means no limit.
void LogDb::set_max_logcount(std::int64_t max) {
    std::lock_guard lock(mutex_);
    max_logcount_ = max;
}

void LogDb::set_inline_purge(bool on) {
    std::lock_guard lock(mutex_);
    inline_purge_ = on;
}

// Call with the lock held, otherwise the connection could be closed between this check and its
// use. The argument completes the sentence "Could not ...".
bool LogDb::ready(const char *what) {
    if (db_)
        return true;
    tul_log_error(kTag, "Could not %s: the log database is not open\n", what);
    return false;
}

// Caller holds the lock.
sqlite3_stmt *LogDb::statement(const char *sql, const char *prepare_failed) {
    for (auto &[text, kept] : statements_)
        if (text == sql)
            return kept.get();
    StatementPtr prepared;
    int rc = prepare(db_.get(), sql, prepared);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, prepare_failed, rc, sqlite3_errmsg(db_.get()));
        return nullptr;
    }
    statements_.emplace_back(sql, std::move(prepared));
    return statements_.back().second.get();
}

// Caller holds the lock. A watermark we cannot write only makes a later
// synchronisation send more than needed.
bool LogDb::update_watermark(std::int64_t id) {
    sqlite3_stmt *update = statement(kWatermarkUpdate, "Could not prepare watermark update (%d): %s\n");
    if (!update)
        return false;
    bind_all(update, log_device_id(id), id);
    int rc = run(update);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not update the watermark (%d): %s\n", rc, sqlite3_errmsg(db_.get()));
        return false;
    }
    return true;
}

// Each thread's entry waits in the queue; whichever thread finds no batch
// being written writes all that wait (its own among them) in one
// transaction, so one commit and its syncs serve every entry in it. Each
// entry is answered only once that commit is done.
bool LogDb::insert(const mdbp_log &entry, bool *inserted) {
    if (inserted)
        *inserted = false;
    auto pending = std::make_shared<PendingInsert>();
    pending->entry = entry;
    pending->entry.data = nullptr;
    pending->data = data_text(entry.data);
    using Clock = std::chrono::steady_clock;
    const long long wait_s = kInsertWait.count();
    std::unique_lock queue(queue_mutex_);
    if (!queue_changed_.wait_until(queue, Clock::now() + kInsertWait,
                                   [&] { return queue_.size() < kMaxQueuedInserts; })) {
        tul_log_error(kTag, "Could not insert the log entry: %zu entries wait already, for %lli s\n", queue_.size(),
                      wait_s);
        return false;
    }
    queue_.push_back(pending);
    if (gathering_)
        queue_changed_.notify_all();
    auto deadline = Clock::now() + kInsertWait;
    bool seen_taken = false;
    while (!pending->done) {
        if (!writing_) {
            writing_ = true;
            // Where the last batch held several writers' entries, those
            // writers are about to send their next ones: a moment's wait
            // lets one commit serve them all again, instead of the writers
            // splitting into groups that take turns.
            if (last_batch_ > 1) {
                const std::size_t expected = std::min(kMaxBatchInserts, last_batch_ + batch_before_);
                gathering_ = true;
                queue_changed_.wait_until(queue, Clock::now() + kGatherWait,
                                          [&] { return queue_.size() >= expected; });
                gathering_ = false;
            }
            Batch batch;
            while (!queue_.empty() && batch.size() < kMaxBatchInserts) {
                queue_.front()->taken = true;
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            batch_before_ = last_batch_;
            last_batch_ = batch.size();
            queue.unlock();
            queue_changed_.notify_all(); // room in the queue
            write_batch(batch);
            queue.lock();
            for (auto &written : batch)
                written->done = true;
            writing_ = false;
            queue_changed_.notify_all();
            continue;
        }
        // Once taken, the entry's transaction gets the full wait of its own.
        if (pending->taken && !seen_taken) {
            seen_taken = true;
            deadline = Clock::now() + kInsertWait;
        }
        if (queue_changed_.wait_until(queue, deadline) != std::cv_status::timeout || pending->done ||
            (pending->taken && !seen_taken))
            continue;
        if (!pending->taken) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (*it == pending) {
                    queue_.erase(it);
                    break;
                }
            queue_changed_.notify_all();
            tul_log_error(kTag, "Could not insert the log entry: the log database did not take it within %lli s\n",
                          wait_s);
            return false;
        }
        // The entry may still be stored; a client that sends it again
        // finds it there.
        tul_log_error(kTag, "Could not insert the log entry: its transaction did not end within %lli s\n", wait_s);
        return false;
    }
    if (inserted)
        *inserted = pending->ok && pending->added;
    return pending->ok;
}

void LogDb::write_batch(Batch &batch) {
    std::lock_guard lock(mutex_);
    if (!ready("insert the log entry"))
        return;
    sqlite3 *db = db_.get();
    if (!statement(kInsert, "Could not prepare log insert (%d): %s\n") || !db_begin(db))
        return;
    for (auto &pending : batch) {
        // An error that ended the transaction took the earlier entries too.
        if (sqlite3_get_autocommit(db))
            break;
        pending->ok = insert_one_locked(*pending);
    }
    if (sqlite3_get_autocommit(db) || !db_commit(db)) {
        if (!sqlite3_get_autocommit(db))
            db_rollback(db);
        for (auto &pending : batch)
            pending->ok = false;
        forget_entry_count();
        return;
    }
    for (auto &pending : batch)
        unindexed_ += pending->added;
    if (unindexed_ >= kIndexAfter) {
        unindexed_ = 0;
        {
            std::lock_guard wake(index_mutex_);
            index_wanted_ = true;
        }
        index_changed_.notify_all();
    }
}

// Caller holds the lock, inside the batch's transaction.
bool LogDb::insert_one_locked(PendingInsert &pending) {
    sqlite3 *db = db_.get();
    sqlite3_stmt *insert = statement(kInsert, "Could not prepare log insert (%d): %s\n");
    if (!insert)
        return false;
    const mdbp_log &entry = pending.entry;
    bind_all(insert, entry.time, entry.id, entry.level, entry.origin, entry.type);
    sqlite3_bind_text(insert, 6, pending.data.c_str(), static_cast<int>(pending.data.size()), SQLITE_STATIC);
    int rc = run(insert);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not insert the log entry (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    pending.added = sqlite3_changes(db) > 0;
    update_watermark(entry.id);
    if (pending.added && entries_ >= 0)
        ++entries_;
    if (inline_purge_)
        purge_locked();
    return true;
}

// Moves the watermark forward without storing an entry; an id below the current one changes
// nothing but still returns true.
bool LogDb::raise_watermark(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return ready("update the watermark") && update_watermark(id);
}

bool LogDb::delete_list(const std::vector<LogKey> &entries) {
    sqlite3 *db = db_.get();
    StatementPtr tombstone, remove;
    int rc = prepare(db, kTombstoneInsert, tombstone);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not prepare tombstone insert (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    rc = prepare(db, kDeleteOne, remove);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not prepare log delete (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    if (!db_begin(db))
        return false;
    const std::int64_t now = now_ms();
    for (const LogKey &key : entries) {
        bind_all(tombstone.get(), key.time, key.id, now);
        if ((rc = run(tombstone.get())) != SQLITE_OK)
            break;
    }
    std::int64_t removed = 0;
    for (std::size_t i = 0; rc == SQLITE_OK && i < entries.size(); ++i) {
        bind_all(remove.get(), entries[i].time, entries[i].id);
        rc = run(remove.get());
        removed += sqlite3_changes(db);
    }
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not delete the log entries (%d): %s\n", rc, sqlite3_errmsg(db));
        db_rollback(db);
        return false;
    }
    if (!db_commit(db)) {
        db_rollback(db);
        return false;
    }
    count_removed(removed);
    return true;
}

bool LogDb::delete_window(std::int64_t start_s, std::int64_t stop_s) {
    sqlite3 *db = db_.get();
    StatementPtr tombstones, remove;
    int rc = prepare(db, kWindowTombstones, tombstones);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not prepare timewindow tombstone insert (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    rc = prepare(db, kDeleteWindow, remove);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not prepare timewindow log delete (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    const std::int64_t start = tul::seconds_to_ms_saturating(start_s), stop = tul::seconds_to_ms_saturating(stop_s);
    // Tombstones without the deletion would hide entries that are still here.
    if (!db_begin(db))
        return false;
    bind_all(tombstones.get(), now_ms(), start, stop);
    bind_all(remove.get(), start, stop);
    std::int64_t removed = 0;
    rc = run(tombstones.get());
    if (rc == SQLITE_OK) {
        rc = run(remove.get());
        removed = sqlite3_changes(db);
    }
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not delete the log entries in the time window (%d): %s\n", rc,
                      sqlite3_errmsg(db));
        db_rollback(db);
        return false;
    }
    if (!db_commit(db)) {
        db_rollback(db);
        return false;
    }
    count_removed(removed);
    return true;
}

bool LogDb::delete_all() {
    sqlite3 *db = db_.get();
    std::string error;
    int rc = SQLITE_ERROR;
    if (db_begin(db)) {
        rc = exec(db, kDeleteAll, error);
        if (rc == SQLITE_OK && !db_commit(db)) {
            rc = sqlite3_errcode(db);
            error = sqlite3_errmsg(db);
        }
        if (rc != SQLITE_OK)
            db_rollback(db);
    } else {
        error = sqlite3_errmsg(db);
    }
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could could not delete all log entries from the database (%d): %s\n", rc,
                      error.c_str());
        return false;
    }
    entries_ = 0;
    // The entries are gone whether or not the file shrinks; failing here
    // would keep the peers from hearing of the deletion.
    rc = exec(db, kVacuum, error);
    if (rc != SQLITE_OK)
        tul_log_warning(kTag, "Could not vacuum the log database (%d): %s\n", rc, error.c_str());
    return true;
}

// Holds the lock over the whole deletion, vacuum included, so inserts and reads through this
// object wait until it is done.
bool LogDb::run_delete(const LogDelete &request) {
    std::lock_guard lock(mutex_);
    if (!ready("delete log entries"))
        return false;
    switch (request.method) {
    case 1:
        return delete_list(request.entries);
    case 2:
        return delete_window(request.start, request.stop);
    case 3:
        return delete_all();
    default:
        tul_log_error(kTag, "Unknown log delete method %d\n", request.method);
        return false;
    }
}

// For callers that already hold the lock and have an open connection; neither is checked here.
bool LogDb::rebuild_watermarks_locked() {
    std::string error;
    int rc = exec(db_.get(), kRebuildWatermarks, error);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not rebuild watermarks (%d): %s\n", rc, error.c_str());
        return false;
    }
    return true;
}

bool LogDb::rebuild_watermarks() {
    std::lock_guard lock(mutex_);
    return ready("rebuild watermarks") && rebuild_watermarks_locked();
}

// Runs a read of the log lock's holder and turns each row into one JSON
// element; null (logged) on any error.
template <typename Bind, typename Row>
tul::JsonPtr LogDb::read_list(const char *sql, const char *prepare_failed, const char *read_failed, Bind bind,
                              Row row) {
    StatementPtr statement;
    int rc = prepare(db_.get(), sql, statement);
    if (rc != SQLITE_OK) {
        // The caller's text is used as the format string, so it must contain %d for the code and
        // then %s for the message. The same goes for read_failed.
        tul_log_error(kTag, prepare_failed, rc, sqlite3_errmsg(db_.get()));
        return nullptr;
    }
    // Called once, before the first step; a query without parameters passes an empty function.
    bind(statement.get());
    tul::JsonPtr list(json_object_new_array());
    if (!list)
        return nullptr;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        // One row that cannot be converted gives up the entire list, so a caller never takes a
        // partial list for a complete one.
        tul::JsonPtr item = row(statement.get());
        if (!item || json_object_array_add(list.get(), item.get()) != 0)
            return nullptr;
        item.release();
    }
    if (rc != SQLITE_DONE) {
        tul_log_error(kTag, read_failed, rc, sqlite3_errmsg(db_.get()));
        return nullptr;
    }
    return list;
}

namespace {

// {"<first>": column 0, "<second>": column 1}
tul::JsonPtr pair_object(sqlite3_stmt *row, const char *first, const char *second) {
    tul::JsonPtr item(json_object_new_object());
    tul::json::put(item.get(), first, json_object_new_int64(sqlite3_column_int64(row, 0)));
    tul::json::put(item.get(), second, json_object_new_int64(sqlite3_column_int64(row, 1)));
    return item;
}

} // namespace

// An empty table gives an empty array; null is kept for errors.
tul::JsonPtr LogDb::watermarks() {
    std::lock_guard lock(mutex_);
    if (!ready("read watermarks"))
        return nullptr;
    return read_list(
        kWatermarks, "Could not prepare watermark query (%d): %s\n", "Could not read the watermarks (%d): %s\n",
        [](sqlite3_stmt *) {}, [](sqlite3_stmt *row) { return pair_object(row, "device_id", "max_id"); });
}

// The time is in milliseconds and itself excluded. If device 18 has id 4609 at 1000 and id 4610 at
// 2000, asking for 2000 gives 4609 and asking for 1000 gives 0.
tul::JsonPtr LogDb::watermarks_before(std::int64_t time) {
    std::lock_guard lock(mutex_);
    if (!ready("read watermarks"))
        return nullptr;
    return read_list(
        kWatermarksBefore, "Could not prepare watermark query (%d): %s\n", "Could not read the watermarks (%d): %s\n",
        [&](sqlite3_stmt *statement) { bind_all(statement, time); },
        [](sqlite3_stmt *row) { return pair_object(row, "device_id", "max_id"); });
}

// The query returns a row even for an empty log, with time 0, so false means a failure; the output
// is then left untouched.
bool LogDb::newest_time(std::int64_t &time) {
    std::lock_guard lock(mutex_);
    if (!ready("read the newest log time"))
        return false;
    StatementPtr statement;
    if (prepare(db_.get(), kNewestTime, statement) != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW)
        return false;
    time = sqlite3_column_int64(statement.get(), 0);
    return true;
}

// Strictly above max_id, which is the last id the asker already has: with ids 4609 and 4610
// stored, 4609 returns only 4610. Results come in ascending id order.
tul::JsonPtr LogDb::entries_after(std::int64_t device_id, std::int64_t max_id) {
    std::lock_guard lock(mutex_);
    if (!ready("read log entries"))
        return nullptr;
    return read_list(
        kEntriesAfter, "Could not prepare logs-after-watermark query (%d): %s\n",
        "Could not read the logs after the watermark (%d): %s\n",
        [&](sqlite3_stmt *statement) { bind_all(statement, device_id, max_id); },
        [](sqlite3_stmt *row) {
            // This owns the parsed value while the entry below only borrows the pointer, so it has
            // to live until the encoding is done.
            tul::JsonPtr data = data_value(sqlite3_column_text(row, 5), sqlite3_column_bytes(row, 5));
            mdbp_log entry{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int(row, 2),
                           sqlite3_column_int(row, 3),   sqlite3_column_int(row, 4),   data.get()};
            return mdbp::encode_log(entry);
        });
}

// Time and id are enough, as together they are the key that apply_tombstone takes on the receiving
// side. Selected by device and id just as in entries_after.
tul::JsonPtr LogDb::tombstones_after(std::int64_t device_id, std::int64_t max_id) {
    std::lock_guard lock(mutex_);
    if (!ready("read tombstones"))
        return nullptr;
    return read_list(
        kTombstonesAfter, "Could not prepare tombstones-after-watermark query (%d): %s\n",
        "Could not read the tombstones after the watermark (%d): %s\n",
        [&](sqlite3_stmt *statement) { bind_all(statement, device_id, max_id); },
        [](sqlite3_stmt *row) { return pair_object(row, "time", "id"); });
}

// False also covers a closed database and a failed query, so it does not prove that no tombstone
// exists. insert does not make this check itself.
bool LogDb::is_tombstoned(std::int64_t time, std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (!ready("look up the tombstone"))
        return false;
    StatementPtr statement;
    int rc = prepare(db_.get(), kIsTombstoned, statement);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not prepare tombstone query (%d): %s\n", rc, sqlite3_errmsg(db_.get()));
        return false;
    }
    bind_all(statement.get(), time, id);
    return sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_int64(statement.get(), 0) > 0;
}

// Handled as a deletion list of one key: the tombstone is recorded even if the entry is not here,
// with the local time as deletion time.
bool LogDb::apply_tombstone(std::int64_t time, std::int64_t id) {
    std::lock_guard lock(mutex_);
    return ready("apply the tombstone") && delete_list({LogKey{time, id}});
}

// One transaction for the whole step: its writes cost one commit.
bool LogDb::purge() {
    std::lock_guard lock(mutex_);
    if (!db_ || path_.empty())
        return true;
    sqlite3 *db = db_.get();
    if (!db_begin(db))
        return false;
    bool purged = purge_locked();
    if (sqlite3_get_autocommit(db) || !db_commit(db)) {
        if (!sqlite3_get_autocommit(db))
            db_rollback(db);
        forget_entry_count();
        return false;
    }
    return purged;
}

// Counting the rows costs a walk of the whole table; a purge runs after
// every insert, so the count is kept instead and read again only when the
// file was written by another connection (PRAGMA data_version tells).
bool LogDb::entry_count_locked(std::int64_t &count) {
    std::int64_t version = -1;
    if (sqlite3_stmt *data_version = statement(kDataVersion, "Could not prepare the data version query (%d): %s\n")) {
        if (sqlite3_step(data_version) == SQLITE_ROW)
            version = sqlite3_column_int64(data_version, 0);
        sqlite3_reset(data_version);
    }
    if (entries_ < 0 || version < 0 || version != data_version_) {
        sqlite3_stmt *counting = statement(kCount, "Could not prepare the log count (%d): %s\n");
        const int rc = counting ? sqlite3_step(counting) : SQLITE_ERROR;
        if (rc != SQLITE_ROW) {
            if (counting)
                sqlite3_reset(counting);
            forget_entry_count();
            return false;
        }
        entries_ = sqlite3_column_int64(counting, 0);
        sqlite3_reset(counting);
        data_version_ = version;
    }
    count = entries_;
    return true;
}

// Caller holds the lock and has a transaction open. The step's tombstones
// and deletion go together: tombstones of entries that stay would hide
// them from the peers' synchronisation.
bool LogDb::purge_locked() {
    if (!db_ || path_.empty())
        return true;
    sqlite3 *db = db_.get();
    std::int64_t entries = 0;
    if (!entry_count_locked(entries)) {
        tul_log_error(kTag, "Could not determine the amount of logs in the database\n");
        return false;
    }
    const long long count = entries;
    tul_log_debug(kTag, "Number of logs is %lli, max is %lli\n", count, static_cast<long long>(max_logcount_));
    std::string error;
    // No maximum configured means no limit, not an empty log.
    if (max_logcount_ > 0 && count > max_logcount_) {
        tul_log_info(kTag, "Deleting %d logs from the log database\n", kPurgeBatch);
        int rc = exec(db, "SAVEPOINT purge;", error);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, "Could not remove oldest entries from the log database (%d): %s\n", rc,
                          error.c_str());
            return false;
        }
        char sql[256];
        std::snprintf(sql, sizeof sql, kPurgeTombstones, static_cast<unsigned long long>(now_ms()), kPurgeBatch);
        rc = exec(db, sql, error);
        if (rc != SQLITE_OK)
            tul_log_error(kTag, "Could not insert tombstones for autofree'd logs (%d): %s\n", rc, error.c_str());
        std::snprintf(sql, sizeof sql, kPurgeOldest, kPurgeBatch);
        rc = exec(db, sql, error);
        const std::int64_t removed = rc == SQLITE_OK ? sqlite3_changes(db) : 0;
        std::string ignored;
        if (rc != SQLITE_OK)
            exec(db, "ROLLBACK TO purge;", ignored);
        exec(db, "RELEASE purge;", ignored);
        if (rc != SQLITE_OK) {
            tul_log_error(kTag, "Could not remove oldest entries from the log database (%d): %s\n", rc,
                          error.c_str());
            return false;
        }
        count_removed(removed);
        tul_log_info(kTag, "Older logs where removed to free up space\n");
    }
    sqlite3_stmt *expired = statement(kDropExpiredTombstones, "Could not purge expired tombstones (%d): %s\n");
    if (!expired)
        return false;
    int rc = run(expired);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not purge expired tombstones (%d): %s\n", rc, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

} // namespace distridb
