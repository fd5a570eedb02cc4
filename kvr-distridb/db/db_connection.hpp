#pragma once

// Connection set-up and fixed-SQL helpers shared by the daemon's databases
// (SQL, log, meta), and owners for the engine's handles.
#ifndef SQLITE_ENABLE_SESSION
#define SQLITE_ENABLE_SESSION 1
#endif
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#endif
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace distridb {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

struct SqliteFree {
    void operator()(void *memory) const { sqlite3_free(memory); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

// A journal on disk: an in-memory journal leaves a half-written file
// behind when the process dies inside a transaction.
inline constexpr const char *kDefaultPragmas = "PRAGMA journal_mode=TRUNCATE;PRAGMA synchronous=FULL;";

// Opens read-write, creating the file, serialized, with the busy handler
// and the given set-up pragmas. Null on failure (logged).
DbPtr db_open(const std::string &path, const char *pragmas = kDefaultPragmas);

// "<dir>/<file>"; false (logged with tag) when the configured directory
// is longer than the daemon accepts.
bool db_path_in(std::string_view dir, const char *file, std::string &path, const char *tag);

// Fixed SQL text; retried while the file is locked by another process.
bool db_query_retry(sqlite3 *db, const char *sql);

// Applies a peer's change set. With theirs_win a row that differs or a key
// that is taken is replaced; without it the local row is kept. Anything
// else that conflicts (a missing row, a constraint) is left out. Logged.
int db_apply_changeset(sqlite3 *db, const void *bytes, int size, bool theirs_win = true);

// Prepared statements kept by their SQL text, so that a text that comes
// again is not parsed again. Bounded: when full, one is dropped. Not
// locked: the owner's database lock covers it.
class StatementCache {
  public:
    static constexpr std::size_t kCapacity = 64;

    // Drops every statement; db is the connection they are prepared on.
    void reset(sqlite3 *db = nullptr);
    // The statement for the first statement of sql, reset and without
    // bindings; null with rc = SQLITE_OK for text without a statement.
    sqlite3_stmt *get(std::string_view sql, int &rc);

  private:
    sqlite3 *db_ = nullptr;
    std::unordered_map<std::string, StatementPtr> statements_;
};

// Hands a cached statement back reset and unbound: nothing it was bound
// to is read after the owner of the values is gone.
class StatementLease {
  public:
    explicit StatementLease(sqlite3_stmt *statement) : statement_(statement) {}
    ~StatementLease() {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    StatementLease(const StatementLease &) = delete;
    StatementLease &operator=(const StatementLease &) = delete;
    sqlite3_stmt *get() const { return statement_; }

  private:
    sqlite3_stmt *statement_;
};

bool db_begin(sqlite3 *db);
bool db_commit(sqlite3 *db);
bool db_rollback(sqlite3 *db);

} // namespace distridb
