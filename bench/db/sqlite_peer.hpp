#pragma once

// The peer of the database benchmark: plain SQLite in the benchmark's own
// process, with the pragmas of the daemon's SQL database and the client
// library's busy handler. Each statement is prepared, bound, stepped and
// finalized per execution, as the daemon does with the statements it is
// sent, so that the ratio shows what MDBP and the daemon add around the
// same engine work.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dbbench {

inline constexpr const char *kSqlPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";

class PeerDb {
  public:
    // Read-write, created when missing, one connection for one thread.
    explicit PeerDb(const std::string &path);

    void exec(const char *sql);
    void create_schema();
    // BEGIN IMMEDIATE, the INSERT and the UPDATE, COMMIT; rolled back and
    // failed on any error.
    void write_transaction(int client, std::int64_t seq);
    // One INSERT in autocommit.
    void insert_row(int client, std::int64_t seq);
    // SELECT 1, stepped to its end.
    void select_one();

  private:
    struct Close {
        void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
    };
    void insert(int client, std::int64_t seq);
    void update(int client, std::int64_t seq);
    [[noreturn]] void engine_failure(const char *what);

    std::unique_ptr<sqlite3, Close> db_;
};

} // namespace dbbench
