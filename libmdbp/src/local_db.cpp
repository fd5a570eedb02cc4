// The client's own connections to the daemon's database files, shared by
// every thread of the process.
#include "local_db.hpp"

#include "status.hpp"

#include <libmdbp/sql.h>
#include <libmdbp/sqlite_bind.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

namespace mdbp {

namespace {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;


struct FreeSqlite {
    void operator()(char *text) const { sqlite3_free(text); }
};

// One connection is shared by every thread; statements that belong
// together (a transaction, a statement and its row handlers) run under
// this lock so another thread's statements cannot land inside them.
//
// Prepared statements are kept per connection and SQL text: the daemon
// runs the same few dozen statements over and over, and parsing one costs
// more than most lookups. A statement that is already running (a row
// handler that runs the same SQL again) gets a fresh one of its own.
struct CachedStatement {
    sqlite3_stmt *statement = nullptr;
    bool in_use = false;
};
constexpr std::size_t kMaxCachedStatements = 256;

struct Local {
    std::recursive_mutex mutex;
    DbPtr sql;
    DbPtr log;
    std::string sql_path;
    std::unordered_map<std::string, CachedStatement> cached[2]; // sql, log

    // At the end of the process the kept statements go before their
    // connections, which would otherwise stay open (and unfreed) for them.
    ~Local() {
        for (auto &cache : cached)
            for (auto &[sql, kept] : cache)
                sqlite3_finalize(kept.statement);
    }
};

Local &local() {
    static Local state;
    return state;
}

constexpr const char *kNotOpened = "The database is not yet opened";
constexpr std::size_t kMaxDirLength = 256;

// Absorbs the daemon's write locks for about 5 s.
int busy_retry(void *, int retries) {
    if (retries >= 5001)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void set_engine_status(sqlite3 *db) { set_status(sqlite3_errcode(db), sqlite3_errmsg(db), -1); }

// The SQL database runs in WAL so that readers never wait for the daemon's
// writer; the log database keeps a rollback journal on disk. Both are
// opened with the same settings the daemon uses.
constexpr const char *kSqlPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";
constexpr const char *kLogPragmas = "PRAGMA journal_mode=TRUNCATE;PRAGMA synchronous=FULL;";

DbPtr open_one(const std::string &path, int mode, const char *pragmas) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, mode | SQLITE_OPEN_FULLMUTEX, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        if (db)
            set_status(sqlite3_errcode(db.get()), sqlite3_errmsg(db.get()), -1);
        else
            set_status(rc, sqlite3_errstr(rc), -1);
        return nullptr;
    }
    sqlite3_busy_handler(db.get(), busy_retry, nullptr);
    char *error = nullptr;
    rc = sqlite3_exec(db.get(), pragmas, nullptr, nullptr, &error);
    std::unique_ptr<char, FreeSqlite> error_owner(error);
    if (rc != SQLITE_OK) {
        set_status(rc, error ? error : sqlite3_errstr(rc), -1);
        return nullptr;
    }
    return db;
}

sqlite3 *connection(LocalDb which) {
    return which == LocalDb::sql ? local().sql.get() : local().log.get();
}

// With the lock held, before a connection goes.
void forget_statements() {
    for (auto &cache : local().cached) {
        for (auto &[sql, cached] : cache)
            sqlite3_finalize(cached.statement);
        cache.clear();
    }
}

// A statement of the connection, reset and unbound when it is given back.
// The lock is held for its whole life.
class Lease {
  public:
    Lease(LocalDb which, sqlite3 *db, const char *sql) {
        auto &cache = local().cached[which == LocalDb::sql ? 0 : 1];
        auto found = cache.find(sql);
        if (found != cache.end() && !found->second.in_use) {
            cached_ = &found->second;
            cached_->in_use = true;
            statement_ = cached_->statement;
            rc_ = SQLITE_OK;
            return;
        }
        rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
        if (rc_ != SQLITE_OK || statement_ == nullptr || found != cache.end() || cache.size() >= kMaxCachedStatements)
            return;
        try {
            cached_ = &cache.emplace(sql, CachedStatement{statement_, true}).first->second;
        } catch (const std::bad_alloc &) {
            cached_ = nullptr;
        }
    }
    ~Lease() {
        if (cached_ == nullptr) {
            sqlite3_finalize(statement_);
            return;
        }
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        cached_->in_use = false;
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    int prepared() const { return rc_; }
    sqlite3_stmt *get() const { return statement_; }

  private:
    sqlite3_stmt *statement_ = nullptr;
    CachedStatement *cached_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

bool bind_values(sqlite3 *db, sqlite3_stmt *statement, const mdbp_statement &source) {
    bool unknown_type = false;
    if (mdbp::bind_statement_values(statement, source, unknown_type) == SQLITE_OK)
        return true;
    if (unknown_type)
        set_status(SQLITE_MISMATCH, "unknown value type", -1);
    else
        set_engine_status(db);
    return false;
}

bool exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    std::unique_ptr<char, FreeSqlite> error_owner(error);
    if (rc != SQLITE_OK) {
        set_status(rc, error ? error : sqlite3_errstr(rc), -1);
        return false;
    }
    set_status(0, "", -1);
    return true;
}

} // namespace

bool open_local_databases(const std::string &sql_dir, const std::string &log_dir) {
    if (sql_dir.size() > kMaxDirLength || log_dir.size() > kMaxDirLength) {
        set_status(kError, "configured directory path exceeds maximum allowed length.");
        return false;
    }
    std::string sql_path = sql_dir + "/distri-db-sql.db";
    DbPtr sql = open_one(sql_path, SQLITE_OPEN_READWRITE, kSqlPragmas);
    if (!sql)
        return false;
    DbPtr log = open_one(log_dir + "/distri-db-log.db", SQLITE_OPEN_READONLY, kLogPragmas);
    if (!log)
        return false;
    std::lock_guard lock(local().mutex);
    forget_statements();
    local().sql = std::move(sql);
    local().log = std::move(log);
    local().sql_path = std::move(sql_path);
    set_status(0, "", -1);
    return true;
}

void close_local_databases() {
    std::lock_guard lock(local().mutex);
    forget_statements();
    local().sql.reset();
    local().log.reset();
    local().sql_path.clear();
}

bool run_local_statement(LocalDb which, const mdbp_statement &source, const std::function<int(sqlite3_stmt *)> &on_row) {
    std::lock_guard lock(local().mutex);
    sqlite3 *db = connection(which);
    if (!db) {
        set_status(kError, kNotOpened, -1);
        return false;
    }
    Lease statement(which, db, source.sql ? source.sql : "");
    if (statement.prepared() != SQLITE_OK) {
        set_engine_status(db);
        return false;
    }
    if (!statement.get()) {
        // Only whitespace or comments: nothing to run.
        set_status(0, "", -1);
        return true;
    }
    if (!bind_values(db, statement.get(), source))
        return false;
    for (;;) {
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW) {
            if (on_row && !on_row(statement.get())) {
                int code = sqlite3_errcode(db);
                // A stopped read is a failure even when the engine itself is fine.
                if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE)
                    code = SQLITE_ABORT;
                set_status(code, "row handler returned without success", -1);
                return false;
            }
            continue;
        }
        if (rc == SQLITE_DONE) {
            set_status(0, "", -1);
            return true;
        }
        set_engine_status(db);
        return false;
    }
}

} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_sql_local_run_query(const char *sql) {
    std::lock_guard lock(local().mutex);
    if (!local().sql) {
        set_status(kError, kNotOpened, -1);
        return 0;
    }
    return exec(local().sql.get(), sql ? sql : "") ? 1 : 0;
}

int mdbp_sql_local_run_prepared_statement(const mdbp_statement *statement, mdbp_row_handler row_handler, void *arg) {
    if (!statement) {
        set_status(kError, "no statement given", -1);
        return 0;
    }
    std::function<int(sqlite3_stmt *)> on_row;
    if (row_handler)
        on_row = [&](sqlite3_stmt *row) { return row_handler(row, arg); };
    return run_local_statement(LocalDb::sql, *statement, on_row) ? 1 : 0;
}

int mdbp_sql_local_run_prepared_statement_with_parser(const mdbp_statement *statement, mdbp_row_parser parser,
                                                      mdbp_app_handler app_handler, void *app_arg) {
    if (!statement) {
        set_status(kError, "no statement given", -1);
        return 0;
    }
    std::function<int(sqlite3_stmt *)> on_row;
    if (parser)
        on_row = [&](sqlite3_stmt *row) { return parser(row, app_handler, app_arg); };
    return run_local_statement(LocalDb::sql, *statement, on_row) ? 1 : 0;
}

int mdbp_sql_local_call_app_handler(mdbp_app_handler app_handler, void *object, void *app_arg) {
    return app_handler ? app_handler(object, app_arg) : 1;
}

int mdbp_sql_local_run_transaction(const mdbp_transaction *transaction) {
    if (!transaction) {
        set_status(kError, "no transaction given", -1);
        return 0;
    }
    std::lock_guard lock(local().mutex);
    sqlite3 *db = local().sql.get();
    if (!db) {
        set_status(kError, kNotOpened, -1);
        return 0;
    }
    if (!exec(db, "BEGIN TRANSACTION"))
        return 0;
    for (std::uint32_t i = 0; i < transaction->statement_count; ++i) {
        if (!run_local_statement(LocalDb::sql, transaction->statements[i], nullptr)) {
            // Keep the failing statement's status, not the rollback's.
            Status failed = thread_status();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            thread_status() = std::move(failed);
            return 0;
        }
    }
    if (!exec(db, "COMMIT")) {
        Status failed = thread_status();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        thread_status() = std::move(failed);
        return 0;
    }
    return 1;
}

int mdbp_sql_attach_memdb(const char *name, const char *schema_sql) {
    if (!name) {
        set_status(kError, "no database name given", -1);
        return 0;
    }
    std::lock_guard lock(local().mutex);
    if (!local().sql) {
        set_status(kError, kNotOpened, -1);
        return 0;
    }
    // The name is bound, never pasted into the SQL text.
    mdbp_statement attach{};
    attach.sql = const_cast<char *>("ATTACH DATABASE ':memory:' AS ?;");
    mdbp_value value{};
    value.index = 1;
    value.type = MDBP_TYPE_TEXT;
    value.value.text = const_cast<char *>(name);
    value.length = static_cast<std::uint32_t>(std::strlen(name) + 1);
    attach.values = &value;
    attach.value_count = 1;
    if (!run_local_statement(LocalDb::sql, attach, nullptr))
        return 0;
    if (!schema_sql)
        return 1;
    return exec(local().sql.get(), schema_sql) ? 1 : 0;
}

int32_t mdbp_sql_column_int(mdbp_row *row, int column) { return sqlite3_column_int(row, column); }
int64_t mdbp_sql_column_int64(mdbp_row *row, int column) { return sqlite3_column_int64(row, column); }
double mdbp_sql_column_double(mdbp_row *row, int column) { return sqlite3_column_double(row, column); }
const char *mdbp_sql_column_text(mdbp_row *row, int column) {
    return reinterpret_cast<const char *>(sqlite3_column_text(row, column));
}
const void *mdbp_sql_column_text16(mdbp_row *row, int column) { return sqlite3_column_text16(row, column); }
const void *mdbp_sql_column_column_blob(mdbp_row *row, int column) { return sqlite3_column_blob(row, column); }
int mdbp_sql_column_bytes(mdbp_row *row, int column) { return sqlite3_column_bytes(row, column); }
int mdbp_sql_column_bytes16(mdbp_row *row, int column) { return sqlite3_column_bytes16(row, column); }
int64_t mdbp_sql_column_uid(mdbp_row *row, int column) { return sqlite3_column_int64(row, column); }

int mdbp_sql_column_text_copy(mdbp_row *row, int column, char *buffer, size_t size) {
    if (!buffer || size == 0)
        return 0;
    const unsigned char *text = sqlite3_column_text(row, column);
    std::size_t length = text ? static_cast<std::size_t>(sqlite3_column_bytes(row, column)) : 0;
    if (length > size - 1)
        length = size - 1;
    if (length)
        std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return 1;
}

}
