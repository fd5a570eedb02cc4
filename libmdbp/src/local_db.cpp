// The client's own connections to the daemon's database files: one shared
// by every thread of the process, and a few read-only ones for plain reads.
#include "local_db.hpp"

#include "status.hpp"

#include <libmdbp/sql.h>
#include <libmdbp/sqlite_bind.hpp>

#include <strings.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mdbp {

namespace {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;


struct FreeSqlite {
    void operator()(char *text) const { sqlite3_free(text); }
};

// Prepared statements are kept per connection and SQL text: the daemon
// runs the same few dozen statements over and over, and parsing one costs
// more than most lookups. A statement that is already running (a row
// handler that runs the same SQL again) gets a fresh one of its own.
struct CachedStatement {
    sqlite3_stmt *statement = nullptr;
    bool in_use = false;
};
constexpr std::size_t kMaxCachedStatements = 256;

struct Connection {
    DbPtr db;
    std::unordered_map<std::string, CachedStatement> cached;

    Connection() = default;
    explicit Connection(DbPtr opened) : db(std::move(opened)) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // The kept statements go before their connection, which would otherwise
    // stay open (and unfreed) for them.
    ~Connection() { forget(); }
    void forget() {
        for (auto &[sql, kept] : cached)
            sqlite3_finalize(kept.statement);
        cached.clear();
    }
    void reset(DbPtr opened = nullptr) {
        forget();
        db = std::move(opened);
    }
};

// The connections every thread shares: the SQL database with the attached
// in-memory tables, and the log database. Statements that belong together
// (a transaction, a statement and its row handlers) run under this lock so
// another thread's statements cannot land inside them. Plain reads of the
// SQL file go to the reader pool instead.
struct Local {
    std::recursive_mutex mutex;
    Connection sql;
    Connection log;
};

Local &local() {
    static Local state;
    return state;
}

// Read-only connections to the SQL file, one per thread while it reads, so
// that reads run side by side under WAL instead of behind each other's
// lock. A statement that names what only the shared connection has (the
// in-memory tables) or writes is run there, and its text remembered.
constexpr std::size_t kMaxReaders = 4;
constexpr std::size_t kMaxSharedOnly = 256;
// A reader waits this long for a free connection, then reads on the shared one.
constexpr std::chrono::milliseconds kReaderWait{20};

struct ReaderPool {
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t leased = 0;
    std::uint64_t generation = 0; // one more each time the files are opened or closed
    std::string path;             // empty while closed
    std::unordered_set<std::string> shared_only;
};

ReaderPool &readers() {
    static ReaderPool pool;
    return pool;
}

// What this thread holds while a statement (and any row handler inside it)
// runs: the shared lock, or one reader. Statements inside run on the same
// connection, as they did when there was only one.
struct Held {
    int shared_depth = 0;
    Connection *reader = nullptr;
    std::uint64_t reader_generation = 0;
    int reader_depth = 0;
    bool tried_reader = false; // the last statement was put to a reader
};
thread_local Held held;

// The shared lock, counted so that statements inside it stay on it.
class SharedHold {
  public:
    SharedHold() : lock_(local().mutex) { ++held.shared_depth; }
    // Takes over a lock already taken.
    explicit SharedHold(std::unique_lock<std::recursive_mutex> &&taken) : lock_(std::move(taken)) {
        if (!lock_.owns_lock())
            lock_.lock();
        ++held.shared_depth;
    }
    ~SharedHold() { --held.shared_depth; }
    SharedHold(const SharedHold &) = delete;
    SharedHold &operator=(const SharedHold &) = delete;

  private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// SQLite counts every allocation under one process-wide lock unless told
// not to, which serialises readers on different connections about as much
// as one shared connection did. Nothing here reads those counts. Set as
// the library loads, before anything in the process starts SQLite (later
// the engine refuses it and keeps counting).
[[maybe_unused]] const int kNoMemoryCounts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

constexpr const char *kNotOpened = "The database is not yet opened";
constexpr std::size_t kMaxDirLength = 256;

// Absorbs the daemon's write locks for about 5 s.
int busy_retry(void *, int retries) {
    // SQLite passes the number of earlier calls for the same lock, so counts 0 to 5000 sleep 1 ms
    // each; returning 0 then lets the statement fail as busy.
    if (retries >= 5001)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// SQLite keeps only the outcome of the latest call on a connection, so this has to run before
// anything else uses db.
void set_engine_status(sqlite3 *db) { set_status(sqlite3_errcode(db), sqlite3_errmsg(db), -1); }

// The SQL database runs in WAL so that readers never wait for the daemon's
// writer; the log database keeps a rollback journal on disk. Both are
// opened with the same settings the daemon uses.
constexpr const char *kSqlPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";
constexpr const char *kLogPragmas = "PRAGMA journal_mode=TRUNCATE;PRAGMA synchronous=FULL;";
constexpr const char *kReaderPragmas = "PRAGMA query_only=1;";

DbPtr open_one(const std::string &path, int mode, const char *pragmas) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, mode, nullptr);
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

Connection &shared_connection(LocalDb which) { return which == LocalDb::sql ? local().sql : local().log; }

// Only a statement that starts as a query may go to a reader; anything
// else (a pragma, a transaction's BEGIN) changes the connection it runs on.
bool reads_only(const char *sql) {
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r')
        ++sql;
    auto starts = [&](const char *word, std::size_t n) {
        return strncasecmp(sql, word, n) == 0 && !(std::isalnum(static_cast<unsigned char>(sql[n])) || sql[n] == '_');
    };
    return starts("SELECT", 6) || starts("WITH", 4);
}

// A reader connection for this thread, or null: the files are closed, the
// statement is one the readers cannot run, or none was free (busy set;
// with wait, none came free in time).
Connection *take_reader(const char *sql, bool wait, bool &busy) {
    busy = false;
    ReaderPool &pool = readers();
    std::unique_lock lock(pool.mutex);
    if (pool.path.empty() || pool.shared_only.count(sql))
        return nullptr;
    auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    while (pool.idle.empty() && pool.leased >= kMaxReaders) {
        busy = true;
        if (!wait || (pool.returned.wait_until(lock, deadline) == std::cv_status::timeout && pool.idle.empty() &&
                      pool.leased >= kMaxReaders))
            return nullptr;
    }
    busy = false;
    std::unique_ptr<Connection> reader;
    if (!pool.idle.empty()) {
        reader = std::move(pool.idle.back());
        pool.idle.pop_back();
    } else {
        // Opened outside the pool's lock; the slot is counted meanwhile.
        std::string path = pool.path;
        std::uint64_t generation = pool.generation;
        ++pool.leased;
        lock.unlock();
        Status before = thread_status();
        DbPtr db = open_one(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kReaderPragmas);
        // A reader that cannot open leaves the statement to the shared one
        // and its status as it was.
        thread_status() = std::move(before);
        lock.lock();
        --pool.leased;
        if (!db || generation != pool.generation) {
            pool.returned.notify_one();
            return nullptr;
        }
        try {
            reader = std::make_unique<Connection>(std::move(db));
        } catch (const std::bad_alloc &) {
            pool.returned.notify_one();
            return nullptr;
        }
    }
    ++pool.leased;
    held.reader_generation = pool.generation;
    return reader.release();
}

void give_back_reader(Connection *reader, std::uint64_t generation) {
    std::unique_ptr<Connection> owned(reader);
    ReaderPool &pool = readers();
    std::lock_guard lock(pool.mutex);
    --pool.leased;
    // A reader of files opened again or closed since is dropped.
    if (generation == pool.generation) {
        try {
            pool.idle.push_back(std::move(owned));
        } catch (const std::bad_alloc &) {
        }
    }
    pool.returned.notify_one();
}

void remember_shared_only(const char *sql) {
    ReaderPool &pool = readers();
    std::lock_guard lock(pool.mutex);
    if (pool.shared_only.size() >= kMaxSharedOnly)
        return;
    try {
        pool.shared_only.emplace(sql);
    } catch (const std::bad_alloc &) {
    }
}

// Closes every idle reader and makes those in use close when they come back.
void reopen_readers(std::string path) {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        ReaderPool &pool = readers();
        std::lock_guard lock(pool.mutex);
        ++pool.generation;
        closing.swap(pool.idle);
        pool.path = std::move(path);
        pool.shared_only.clear();
        pool.returned.notify_all();
    }
}

// A statement of a connection, reset and unbound when it is given back.
// The connection is this thread's for the statement's whole life.
class Lease {
  public:
    Lease(Connection &connection, const char *sql) {
        auto &cache = connection.cached;
        auto found = cache.find(sql);
        if (found != cache.end() && !found->second.in_use) {
            cached_ = &found->second;
            cached_->in_use = true;
            statement_ = cached_->statement;
            rc_ = SQLITE_OK;
            return;
        }
        rc_ = sqlite3_prepare_v3(connection.db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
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
    // An unknown value type is noticed before SQLite is involved, so the connection has no error
    // to report and a code is chosen here.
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
    DbPtr sql = open_one(sql_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, kSqlPragmas);
    if (!sql)
        return false;
    DbPtr log = open_one(log_dir + "/distri-db-log.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, kLogPragmas);
    if (!log)
        return false;
    SharedHold hold;
    local().sql.reset(std::move(sql));
    local().log.reset(std::move(log));
    reopen_readers(std::move(sql_path));
    set_status(0, "", -1);
    return true;
}

void close_local_databases() {
    SharedHold hold;
    local().sql.reset();
    local().log.reset();
    reopen_readers({});
}

namespace {

enum class Prepared { ok, failed, not_here, busy };

// Runs the statement on one connection. On a reader, a statement it
// cannot prepare, or one that would write, is not run and answers not_here.
Prepared run_on(Connection &connection, const mdbp_statement &source,
                const std::function<int(sqlite3_stmt *)> &on_row, bool reader, bool *prepared = nullptr) {
    sqlite3 *db = connection.db.get();
    const char *sql = source.sql ? source.sql : "";
    Lease statement(connection, sql);
    if (prepared)
        *prepared = statement.prepared() == SQLITE_OK;
    if (statement.prepared() != SQLITE_OK) {
        if (reader)
            return Prepared::not_here;
        set_engine_status(db);
        return Prepared::failed;
    }
    if (!statement.get()) {
        // Only whitespace or comments: nothing to run.
        set_status(0, "", -1);
        return Prepared::ok;
    }
    if (reader && !sqlite3_stmt_readonly(statement.get()))
        return Prepared::not_here;
    if (!bind_values(db, statement.get(), source))
        return Prepared::failed;
    for (;;) {
        int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW) {
            if (on_row && !on_row(statement.get())) {
                int code = sqlite3_errcode(db);
                // A stopped read is a failure even when the engine itself is fine.
                if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE)
                    code = SQLITE_ABORT;
                set_status(code, "row handler returned without success", -1);
                return Prepared::failed;
            }
            continue;
        }
        if (rc == SQLITE_DONE) {
            set_status(0, "", -1);
            return Prepared::ok;
        }
        set_engine_status(db);
        return Prepared::failed;
    }
}

// On a reader: the one this thread holds, else one taken for this statement
// (waiting for one to come back with wait set). not_here when the statement
// belongs on the shared connection, busy when every reader is in use.
Prepared run_on_reader(const mdbp_statement &source, const std::function<int(sqlite3_stmt *)> &on_row, bool wait) {
    const char *sql = source.sql ? source.sql : "";
    held.tried_reader = false;
    if (!reads_only(sql))
        return Prepared::not_here;
    if (held.reader == nullptr) {
        bool busy = false;
        held.reader = take_reader(sql, wait, busy);
        if (held.reader == nullptr)
            return busy && !wait ? Prepared::busy : Prepared::not_here;
    }
    held.tried_reader = true;
    ++held.reader_depth;
    Prepared result = run_on(*held.reader, source, on_row, true);
    if (--held.reader_depth == 0) {
        give_back_reader(held.reader, held.reader_generation);
        held.reader = nullptr;
    }
    return result;
}

} // namespace

bool run_local_statement(LocalDb which, const mdbp_statement &source, const std::function<int(sqlite3_stmt *)> &on_row) {
    // Inside the shared lock (a transaction, a row handler of a statement
    // there) everything stays on the shared connection.
    bool refused_by_reader = false;
    std::unique_lock<std::recursive_mutex> shared(local().mutex, std::defer_lock);
    if (which == LocalDb::sql && held.shared_depth == 0) {
        Prepared result = run_on_reader(source, on_row, false);
        // Every reader in use: the shared connection if it is free this
        // moment, else the first reader to come back (or, past the wait,
        // the shared one after all).
        if (result == Prepared::busy && !shared.try_lock())
            result = run_on_reader(source, on_row, true);
        if (result == Prepared::ok || result == Prepared::failed)
            return result == Prepared::ok;
        refused_by_reader = held.tried_reader;
    }
    SharedHold hold(std::move(shared));
    Connection &connection = shared_connection(which);
    if (!connection.db) {
        set_status(kError, kNotOpened, -1);
        return false;
    }
    bool prepared = false;
    Prepared result = run_on(connection, source, on_row, false, &prepared);
    // What a reader refused and the shared connection could prepare (it
    // names the in-memory tables, or writes) goes there from now on; a
    // text neither can prepare is only an error.
    if (refused_by_reader && prepared && source.sql)
        remember_shared_only(source.sql);
    return result == Prepared::ok;
}

} // namespace mdbp

using namespace mdbp;

extern "C" {

int mdbp_sql_local_run_query(const char *sql) {
    SharedHold hold;
    if (!local().sql.db) {
        set_status(kError, kNotOpened, -1);
        return 0;
    }
    return exec(local().sql.db.get(), sql ? sql : "") ? 1 : 0;
}

int mdbp_sql_local_run_prepared_statement(const mdbp_statement *statement, mdbp_row_handler row_handler, void *arg) {
    if (!statement) {
        set_status(kError, "no statement given", -1);
        return 0;
    }
    std::function<int(sqlite3_stmt *)> on_row;
    // Capturing by reference works because the function is called only before run_local_statement
    // returns.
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
    // A missing handler counts as success, so a row parser can pass its object on without
    // checking, and the read continues.
    return app_handler ? app_handler(object, app_arg) : 1;
}

int mdbp_sql_local_run_transaction(const mdbp_transaction *transaction) {
    if (!transaction) {
        set_status(kError, "no transaction given", -1);
        return 0;
    }
    SharedHold hold;
    sqlite3 *db = local().sql.db.get();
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
    SharedHold hold;
    if (!local().sql.db) {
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
    return exec(local().sql.db.get(), schema_sql) ? 1 : 0;
}

// These accessors pass straight through to SQLite: columns count from 0, and returned pointers
// last only until the row is left or the column is converted to another form.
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
    // Asked after the text was fetched, so the count is for its UTF-8 form. A NULL column gives
    // length 0 and thus an empty string.
    std::size_t length = text ? static_cast<std::size_t>(sqlite3_column_bytes(row, column)) : 0;
    // Longer text is cut to fit and still counts as success: "hello" in a 4-byte buffer becomes
    // "hel". The cut may fall inside a multi-byte character.
    if (length > size - 1)
        length = size - 1;
    if (length)
        std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return 1;
}

}
