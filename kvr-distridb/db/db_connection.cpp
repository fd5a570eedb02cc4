// Opening the daemon's database files with the settings all three share,
// and the fixed statements they run.
#include "db/db_connection.hpp"
#include "db/changeset_check.hpp"

#include <libtul/log.h>

#include <chrono>
#include <thread>

namespace distridb {

namespace {

// Opens SQLite connections and runs fixed statements on them, dealing with locks held by others at
// two levels: busy_wait lets SQLite wait inside a call, and db_query_retry repeats a text that
// still came back busy. A peer's change set passes a structural check first, and on_conflict then
// settles each clash. StatementCache keeps prepared statements for one connection at a time.
constexpr const char *kTag = "DATABASE";
constexpr std::size_t kMaxDirLength = 256;
constexpr int kBusyHandlerCalls = 1000;
constexpr int kQueryAttempts = 202;
constexpr auto kQueryRetryPause = std::chrono::milliseconds(5);

// SQLite passes how often it has already asked for this lock: calls 0 to 1000 sleep 1 ms each, so
// it waits at least a second before the 0 makes the operation fail with SQLITE_BUSY.
int busy_wait(void *, int calls) {
    if (calls > kBusyHandlerCalls)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

int on_conflict(void *theirs_win, int conflict, sqlite3_changeset_iter *) {
    tul_log_warning(kTag, "A conflict (%d) occurred while applying the changeset\n", conflict);
    switch (conflict) {
    case SQLITE_CHANGESET_DATA:
    case SQLITE_CHANGESET_CONFLICT:
        return *static_cast<const bool *>(theirs_win) ? SQLITE_CHANGESET_REPLACE : SQLITE_CHANGESET_OMIT;
    default:
        // SQLite accepts REPLACE only for the two kinds above; for another kind it would abort the
        // apply with SQLITE_MISUSE.
        return SQLITE_CHANGESET_OMIT;
    }
}

} // namespace

bool db_path_in(std::string_view dir, const char *file, std::string &path, const char *tag) {
    if (dir.size() > kMaxDirLength) {
        tul_log_error(tag, "Configured directory path exceeds maximum allowed length.\n");
        return false;
    }
    path.assign(dir);
    path += '/';
    path += file;
    return true;
}

int db_apply_changeset(sqlite3 *db, const void *bytes, int size, bool theirs_win) {
    if (!changeset_well_formed(bytes, size)) {
        tul_log_error(kTag, "The changeset is malformed, not applying it\n");
        return SQLITE_CORRUPT;
    }
    return sqlite3changeset_apply(db, size, const_cast<void *>(bytes), nullptr, on_conflict, &theirs_win);
}

DbPtr db_open(const std::string &path, const char *pragmas) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // Owned before the check, as a failed open usually still leaves a handle to close; it is null
    // only when memory ran out.
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not open sqlite3 database '%s' (%d): %s\n", path.c_str(), rc,
                      db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_handler(db.get(), busy_wait, nullptr);
    char *error = nullptr;
    rc = sqlite3_exec(db.get(), pragmas ? pragmas : kDefaultPragmas, nullptr, nullptr, &error);
    SqliteText error_owner(error);
    if (rc != SQLITE_OK) {
        tul_log_error(kTag, "Could not set up the database connection (%d): %s\n", rc,
                      error ? error : sqlite3_errstr(rc));
        return nullptr;
    }
    return db;
}

bool db_query_retry(sqlite3 *db, const char *sql) {
    for (int attempt = 1;; ++attempt) {
        char *error = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
        SqliteText error_owner(error);
        if (rc == SQLITE_OK)
            return true;
        const char *message = error ? error : sqlite3_errstr(rc);
        // The low byte is the primary code, so extended forms count as busy too:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5.
        if ((rc & 0xff) != SQLITE_BUSY) {
            tul_log_error(kTag, "Query error: %s\n", message);
            return false;
        }
        // 202 attempts have 201 pauses of 5 ms between them, about a second on top of any waiting
        // in the busy handler.
        if (attempt >= kQueryAttempts) {
            tul_log_error(kTag, "Query error after timeout: %s\n", message);
            return false;
        }
        std::this_thread::sleep_for(kQueryRetryPause);
    }
}

void StatementCache::reset(sqlite3 *db) {
    statements_.clear();
    db_ = db;
}

// The cache owns the result, which is good until reset() or until a later get() drops it from a
// full cache. The key is the exact text, so another spacing is another statement.
sqlite3_stmt *StatementCache::get(std::string_view sql, int &rc) {
    rc = SQLITE_OK;
    if (auto found = statements_.find(std::string(sql)); found != statements_.end())
        return found->second.get();
    sqlite3_stmt *raw = nullptr;
    rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StatementPtr statement(raw);
    if (rc != SQLITE_OK || !statement)
        return nullptr;
    if (statements_.size() >= kCapacity)
        statements_.erase(statements_.begin());
    return statements_.emplace(std::string(sql), std::move(statement)).first->second.get();
}

// A plain BEGIN takes no lock yet, so a statement inside the transaction can be the first to find
// the database busy.
bool db_begin(sqlite3 *db) { return db_query_retry(db, "BEGIN TRANSACTION;"); }
bool db_commit(sqlite3 *db) { return db_query_retry(db, "COMMIT;"); }
bool db_rollback(sqlite3 *db) { return db_query_retry(db, "ROLLBACK;"); }

} // namespace distridb
