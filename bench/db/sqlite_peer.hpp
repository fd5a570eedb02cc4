#pragma once

// The peer of the database benchmark: plain SQLite in the benchmark's own
// process, with the pragmas of the daemon's SQL database. Writers meet
// SQLite's write lock in one of the ways an SQLite user would pick (see
// Concurrency); the best of them is the figure to compare with. The write
// statements are prepared once per connection and reset after each use, as
// the daemon keeps the statements it is sent, so that the ratio shows what
// MDBP and the daemon add around the same engine work.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dbbench {

inline constexpr const char *kSqlPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";

// How concurrent writers share the one write lock.
enum class Busy {
    // The client library's handler: 1 ms naps for about 5 s.
    Naps,
    // sqlite3_busy_timeout(5 s): SQLite's own back-off.
    Timeout,
};

class PeerDb {
  public:
    // Read-write, created when missing, one connection for one thread.
    explicit PeerDb(const std::string &path, Busy busy = Busy::Naps);

    void exec(const char *sql);
    void create_schema();
    // BEGIN IMMEDIATE, the INSERT and the UPDATE, COMMIT; rolled back and
    // failed on any error.
    void write_transaction(int client, std::int64_t seq);
    // One INSERT in autocommit.
    void insert_row(int client, std::int64_t seq);
    // SELECT 1, stepped to its end.
    void select_one();
    // The two statements of a write transaction, without BEGIN/COMMIT.
    void insert(int client, std::int64_t seq);
    void update(int client, std::int64_t seq);

  private:
    struct Close {
        void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;
    [[noreturn]] void engine_failure(const char *what);
    // Prepared on first use, then kept; reset and unbound after each step.
    sqlite3_stmt *kept(Statement &statement, const char *sql, const char *what);

    std::unique_ptr<sqlite3, Close> db_;
    Statement insert_, update_;
};

} // namespace dbbench
