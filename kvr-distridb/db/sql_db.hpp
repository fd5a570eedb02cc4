#pragma once

// The daemon's connection to the SQL data database: client writes with
// change capture, change sets from peers, truncation and images.
#include "db/db_connection.hpp"

#include <libmdbp/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace distridb {

// A captured change set, released with the engine's allocator.
class Changeset {
  public:
    Changeset() = default;
    Changeset(void *bytes, int size) : bytes_(bytes), size_(size) {}
    const void *data() const { return bytes_.get(); }
    int size() const { return size_; }
    bool empty() const { return size_ <= 0; }
    void reset() {
        bytes_.reset();
        size_ = 0;
    }

  private:
    std::unique_ptr<void, SqliteFree> bytes_;
    int size_ = 0;
};

struct SqlError {
    int code = 0;
    std::string message;
};

// What one call did, taken under the database lock: another client's
// statement cannot slip in between a call and its reading.
struct SqlResult {
    SqlError error;
    std::int64_t rowid = 0;
};

// One client transaction of a group: what to run, and what came of it.
struct TransactionRun {
    const mdbp_transaction *transaction = nullptr;
    bool ok = false;
    SqlResult result;
    Changeset changes; // empty when nothing changed or it failed
};

class SqlDb {
  public:
    // Readers in other processes (the client library) open the same file
    // with these settings; WAL keeps them from waiting for our writer.
    static constexpr const char *kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";
    static constexpr const char *kFileName = "distri-db-sql.db";

    // "<dir>/distri-db-sql.db"; false (logged) when dir is too long.
    static bool path_in(std::string_view dir, std::string &path);

    bool open(const std::string &path);
    void close();

    // Runs after a commit that changed something, still under the database
    // lock, so whatever it records follows the order of the commits.
    using AfterCommit = std::function<void(const void *bytes, int size)>;

    // All statements in one transaction; with changes != null the captured
    // change set is handed out (empty when nothing changed).
    bool run_transaction(const mdbp_transaction &transaction, Changeset *changes,
                         const AfterCommit &after_commit = {}, SqlResult *result = nullptr);
    // Several client transactions in one commit, each in its own savepoint
    // with its own change capture: one that fails is rolled back alone and
    // keeps its own error; the others are committed together. after_commit
    // runs after that commit, still under the lock, for the runs that
    // changed something, in order.
    using AfterGroup = std::function<void(TransactionRun *const *runs, std::size_t count)>;
    void run_group(TransactionRun *const *runs, std::size_t count, const AfterGroup &after_commit = {});
    // Outside any transaction and without capture; a statement without
    // values may hold several statements.
    bool run_statement(const mdbp_statement &statement, SqlResult *result = nullptr);
    // Change set from a peer; conflicts are resolved, not failed: with
    // theirs_win the peer's row replaces ours, else ours is kept.
    bool apply_changeset(const void *bytes, int size, const AfterCommit &after_apply = {}, bool theirs_win = true);
    // Empties every table of every database but "temp", then vacuums.
    bool truncate_all();
    // The whole database as base64 text, and back. also runs under the
    // same hold of the lock (before the image is taken, after it is
    // installed), so another database's state can be paired with it; it
    // may take the meta lock (SQL before meta). Its failure fails the call.
    bool image_out(std::string &base64, const std::function<bool()> &also = {});
    bool image_in(std::string_view base64, const std::function<bool()> &also = {});
    // Order-independent digest of every user table; kept until the next
    // change, so an idle database is not read again. also runs under the
    // same hold of the lock (the position that goes with it).
    bool digest(std::uint64_t &out, const std::function<bool()> &also = {});

    SqlError last_error() const;
    std::int64_t last_insert_rowid() const;

    // Where the image files are made (default /tmp).
    void set_temp_dir(std::string dir) { temp_dir_ = std::move(dir); }

  private:
    void capture_error();
    bool finish(bool ok, SqlResult *result);
    bool run_group_locked(TransactionRun *const *runs, std::size_t count);
    bool run_in_savepoint(TransactionRun &run);
    bool run_statement_locked(const mdbp_statement &statement);
    bool run_prepared(const mdbp_statement &statement);
    bool run_fixed(const char *sql);

    static int authorize(void *self, int action, const char *, const char *, const char *, const char *);

    mutable std::mutex mutex_;
    DbPtr db_;
    StatementCache statements_;
    // While a client's statements of a group are prepared: they may not end
    // the transaction or the savepoint that the others share.
    bool in_group_ = false;
    SqlError error_;
    // What the cached digest was taken at: our own writes (schema changes
    // included), other connections' commits.
    struct DigestKey {
        std::int64_t changes = -1, data_version = -1, writes = -1;
        bool operator==(const DigestKey &) const = default;
    };
    bool digest_key(DigestKey &key);
    DigestKey digest_at_;
    std::uint64_t digest_ = 0;
    std::int64_t writes_ = 0;
    std::string temp_dir_ = "/tmp";
};

} // namespace distridb
