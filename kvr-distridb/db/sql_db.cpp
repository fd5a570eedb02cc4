// The SQL data database: client writes under change capture, peers'
// change sets applied, truncation and whole-database images.
#include "db/sql_db.hpp"
#include <libmdbp/sqlite_bind.hpp>

#include "db/content_digest.hpp"
#include "db/db_image.hpp"

#include <libtul/log.h>

#include <vector>

namespace distridb {

namespace {


// Runs client SQL, peers' change sets, truncation and whole-database images on one SQLite
// connection, with the work on that connection done under a single mutex. Client transactions go
// through run_group, where each one gets a savepoint and its own session that records its changes,
// and one commit covers them together. Callbacks passed in run while the mutex is still held, so
// they must not call back into the same object. Errors gather in error_, which is copied into
// per-call results before the lock is dropped. A content digest is cached and recomputed when
// counters show that something was written.
struct DeleteSession {
    void operator()(sqlite3_session *session) const { sqlite3session_delete(session); }
};
using SessionPtr = std::unique_ptr<sqlite3_session, DeleteSession>;

bool bind_values(sqlite3 *db, sqlite3_stmt *statement, const mdbp_statement &source, SqlError &error) {
    bool unknown_type = false;
    // An unknown value type is found before SQLite is involved, so the connection holds no error
    // for it and the message is made up here.
    if (mdbp::bind_statement_values(statement, source, unknown_type) == SQLITE_OK)
        return true;
    error = unknown_type ? SqlError{SQLITE_MISMATCH, "unknown value type"}
                         : SqlError{sqlite3_errcode(db), sqlite3_errmsg(db)};
    return false;
}

} // namespace

bool SqlDb::path_in(std::string_view dir, std::string &path) { return db_path_in(dir, kFileName, path, "DATABASE"); }

bool SqlDb::open(const std::string &path) {
    DbPtr db = db_open(path, kPragmas);
    if (!db)
        return false;
    // The new connection is opened before the lock is taken, and a failed open leaves the current
    // one in place. Cached statements belong to the old connection, so the cache is emptied before
    // db_ is replaced and then pointed at the new one.
    std::lock_guard lock(mutex_);
    statements_.reset();
    db_ = std::move(db);
    statements_.reset(db_.get());
    // The authorizer gets this as its context and reads in_group_ through it, so the object must
    // stay at its address while the connection is open.
    sqlite3_set_authorizer(db_.get(), authorize, this);
    error_ = {};
    return true;
}

void SqlDb::close() {
    std::lock_guard lock(mutex_);
    statements_.reset();
    db_.reset();
}

// Caller holds the lock. SQLite keeps just the latest error of a connection, so this has to run
// before another call on db_ replaces it.
void SqlDb::capture_error() { error_ = {sqlite3_errcode(db_.get()), sqlite3_errmsg(db_.get())}; }

SqlError SqlDb::last_error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::int64_t SqlDb::last_insert_rowid() const {
    std::lock_guard lock(mutex_);
    return db_ ? sqlite3_last_insert_rowid(db_.get()) : 0;
}

// Caller holds the lock; error_ holds the cause on failure.
bool SqlDb::run_prepared(const mdbp_statement &source) {
    int rc = SQLITE_OK;
    sqlite3_stmt *cached = statements_.get(source.sql ? source.sql : "", rc);
    if (rc != SQLITE_OK) {
        capture_error();
        return false;
    }
    if (!cached)
        return true; // only whitespace or comments
    StatementLease statement(cached);
    if (!bind_values(db_.get(), statement.get(), source, error_))
        return false;
    // Result rows are thrown away, but stepping goes on, because a statement has finished its work
    // only at SQLITE_DONE.
    for (;;) {
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW)
            continue;
        if (rc == SQLITE_DONE)
            return true;
        capture_error();
        return false;
    }
}

// Caller holds the lock; the daemon's own fixed statements.
bool SqlDb::run_fixed(const char *sql) {
    int rc = SQLITE_OK;
    // One step has to be enough: a statement that returned a row would count as failed here. The
    // same goes for one that did not compile, since rc is then not SQLITE_DONE.
    StatementLease statement(statements_.get(sql, rc));
    if (rc == SQLITE_OK && statement.get())
        rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE)
        return true;
    capture_error();
    return false;
}

// Statements of a group may not end what the group shares. Checked when a
// statement is prepared, so a statement kept for later was checked once.
int SqlDb::authorize(void *self, int action, const char *, const char *name, const char *, const char *) {
    if (!static_cast<SqlDb *>(self)->in_group_)
        return SQLITE_OK;
    // This action covers BEGIN, COMMIT and ROLLBACK. A denial makes the prepare fail, so
    // run_prepared reports an error and just that run is undone.
    if (action == SQLITE_TRANSACTION)
        return SQLITE_DENY;
    // For a savepoint the second text argument is its name. SQLite compares these names without
    // regard to case, and so does this check; clients may still use savepoints of their own under
    // other names.
    if (action == SQLITE_SAVEPOINT && name && sqlite3_stricmp(name, "distridb_group_tx") == 0)
        return SQLITE_DENY;
    return SQLITE_OK;
}

// Caller holds the lock.
bool SqlDb::finish(bool ok, SqlResult *result) {
    // The outcome is copied while the lock is held, so a statement of another thread cannot change
    // error_ or the rowid first.
    if (result) {
        result->error = error_;
        result->rowid = db_ ? sqlite3_last_insert_rowid(db_.get()) : 0;
    }
    return ok;
}

bool SqlDb::run_transaction(const mdbp_transaction &transaction, Changeset *changes, const AfterCommit &after_commit,
                            SqlResult *result) {
    // A single transaction is a group of one, so it has the same savepoint, capture and retry
    // rules. The callback sees the bytes while run still owns them; afterwards they move to the
    // caller or are freed on return.
    TransactionRun run;
    run.transaction = &transaction;
    TransactionRun *runs[] = {&run};
    run_group(runs, 1, [&](TransactionRun *const *, std::size_t) {
        if (after_commit && !run.changes.empty())
            after_commit(run.changes.data(), run.changes.size());
    });
    if (result)
        *result = run.result;
    if (changes)
        *changes = std::move(run.changes);
    return run.ok;
}

void SqlDb::run_group(TransactionRun *const *runs, std::size_t count, const AfterGroup &after_commit) {
    std::lock_guard lock(mutex_);
    // Reads leave the digest alone; row changes move total_changes.
    if (run_group_locked(runs, count) && after_commit)
        after_commit(runs, count);
    // last_error() has room for one error, so after a group it shows that of the last failed run
    // in array order; each caller should read its own run's result instead.
    for (std::size_t i = 0; i < count; ++i)
        if (!runs[i]->ok)
            error_ = runs[i]->result.error;
}

// Caller holds the lock and has the group's transaction open. False with
// error_ set when the run failed; its changes are then undone.
bool SqlDb::run_in_savepoint(TransactionRun &run) {
    sqlite3 *db = db_.get();
    if (!run_fixed("SAVEPOINT distridb_group_tx")) {
        tul_log_error("SQL", "Database error (%d): %s\n", error_.code, error_.message.c_str());
        return false;
    }
    SessionPtr session;
    sqlite3_session *raw = nullptr;
    int rc = sqlite3session_create(db, "main", &raw);
    session.reset(raw);
    bool ok = rc == SQLITE_OK;
    if (!ok) {
        capture_error();
        tul_log_error("SQL", "Could not create the database session object (%d): %s\n", rc, error_.message.c_str());
    } else if ((rc = sqlite3session_attach(session.get(), nullptr)) != SQLITE_OK) {
        capture_error();
        tul_log_error("SQL", "Could not set the session object to listen to all tables (%d): %s\n", rc,
                      error_.message.c_str());
        ok = false;
    }
    // Set only around the client's statements. The SAVEPOINT before and the RELEASE after use the
    // protected name themselves, and the authorizer would refuse to prepare them while this is
    // true.
    in_group_ = true;
    for (std::uint32_t i = 0; ok && i < run.transaction->statement_count; ++i)
        ok = run_prepared(run.transaction->statements[i]);
    in_group_ = false;
    if (ok) {
        // Taken before the commit: a change set we cannot produce must not
        // leave a committed change that never reaches the peers.
        int size = 0;
        void *bytes = nullptr;
        rc = sqlite3session_changeset(session.get(), &size, &bytes);
        // Ownership is taken before rc is looked at, so the buffer is released on the failure path
        // too.
        run.changes = Changeset(bytes, size);
        if (rc != SQLITE_OK) {
            error_ = {rc, sqlite3_errstr(rc)};
            run.changes.reset();
            ok = false;
        }
    }
    session.reset();
    // The rowid belongs to the connection, not to this run: a run that inserts nothing reports the
    // value left by an earlier insert.
    run.result.rowid = sqlite3_last_insert_rowid(db);
    if (ok) {
        ok = run_fixed("RELEASE distridb_group_tx");
        if (ok)
            return true;
        run.changes.reset();
    }
    tul_log_error("SQL", "Database error (%d): %s\n", error_.code, error_.message.c_str());
    run.result.error = error_;
    // Some errors end the whole transaction; the caller sees that.
    if (!sqlite3_get_autocommit(db)) {
        // run_fixed overwrites error_ when it fails, so the client's own error is put aside during
        // the clean-up.
        const SqlError cause = error_;
        // ROLLBACK TO undoes the work but leaves the savepoint on the stack, hence the RELEASE
        // after it. If either fails, the whole transaction is rolled back, which run_group_locked
        // notices and answers with a new pass.
        if (!run_fixed("ROLLBACK TO distridb_group_tx") || !run_fixed("RELEASE distridb_group_tx"))
            db_rollback(db);
        error_ = cause;
    }
    return false;
}

// Caller holds the lock; true when the group was committed (some runs may
// have failed on their own).
bool SqlDb::run_group_locked(TransactionRun *const *runs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        runs[i]->ok = true;
        runs[i]->result = {};
        runs[i]->changes.reset();
    }
    auto fail_rest = [&](const SqlError &error) {
        // Runs that already failed keep their own error; just those still marked ok take the
        // shared one and lose their change sets.
        for (std::size_t i = 0; i < count; ++i)
            if (runs[i]->ok) {
                runs[i]->ok = false;
                runs[i]->changes.reset();
                runs[i]->result.error = error;
            }
        return false;
    };
    if (!db_)
        return fail_rest({SQLITE_MISUSE, "The database is not opened"});
    sqlite3 *db = db_.get();
    // Each pass is one attempt at the whole group. With runs A, B and C where B ends the
    // transaction, A's work is lost as well: the second pass runs A again, skips B and goes on to
    // C. A restart always leaves one more run marked as failed, so there are at most count + 1
    // passes.
    for (;;) {
        if (!db_begin(db)) {
            capture_error();
            tul_log_error("SQL", "Database error (%d): %s\n", error_.code, error_.message.c_str());
            return fail_rest(error_);
        }
        bool restart = false;
        for (std::size_t i = 0; i < count && !restart; ++i) {
            TransactionRun &run = *runs[i];
            if (!run.ok)
                continue;
            run.ok = run_in_savepoint(run);
            // One that ended the transaction took the others' work with
            // it: they run again, without it.
            restart = sqlite3_get_autocommit(db);
            if (restart && run.ok) {
                run.ok = false;
                run.changes.reset();
                run.result.error = {SQLITE_ERROR, "the transaction ended the enclosing transaction"};
            }
        }
        if (restart)
            continue;
        if (!db_commit(db)) {
            capture_error();
            tul_log_error("SQL", "Database error (%d): %s\n", error_.code, error_.message.c_str());
            const SqlError cause = error_;
            // Some commit errors, such as a busy database, leave the transaction open, while
            // others have already rolled it back. Only the first kind needs a rollback here.
            if (!sqlite3_get_autocommit(db))
                db_rollback(db);
            return fail_rest(cause);
        }
        error_ = {};
        return true;
    }
}

bool SqlDb::run_statement(const mdbp_statement &statement, SqlResult *result) {
    std::lock_guard lock(mutex_);
    // Counted even if the statement fails: of several statements in one text, the earlier ones may
    // have taken effect before the error. A needless count just costs one more reading for the
    // digest.
    ++writes_;
    return finish(run_statement_locked(statement), result);
}

bool SqlDb::run_statement_locked(const mdbp_statement &statement) {
    if (!db_) {
        error_ = {SQLITE_MISUSE, "The database is not opened"};
        return false;
    }
    bool ok;
    // Values need a prepared statement. Without them sqlite3_exec is used, which works through a
    // text holding several statements and stops at the first error.
    if (statement.value_count > 0) {
        ok = run_prepared(statement);
    } else {
        char *message = nullptr;
        int rc = sqlite3_exec(db_.get(), statement.sql ? statement.sql : "", nullptr, nullptr, &message);
        SqliteText message_owner(message);
        ok = rc == SQLITE_OK;
        if (!ok)
            error_ = {rc, message ? message : sqlite3_errstr(rc)};
    }
    if (!ok) {
        tul_log_error("SQL", "Database error (%d): %s\n", error_.code, error_.message.c_str());
        return false;
    }
    error_ = {};
    return true;
}

bool SqlDb::apply_changeset(const void *bytes, int size, const AfterCommit &after_apply, bool theirs_win) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        error_ = {SQLITE_MISUSE, "The database is not opened"};
        return false;
    }
    // Counted before the attempt, so the next digest reads the content again whatever the outcome.
    ++writes_;
    int rc = db_apply_changeset(db_.get(), bytes, size, theirs_win);
    if (rc != SQLITE_OK) {
        error_ = {rc, sqlite3_errmsg(db_.get())};
        tul_log_error("DATABASE", "Could not apply the SQL changeset (%d): %s\n", rc, error_.message.c_str());
        return false;
    }
    if (after_apply)
        after_apply(bytes, size);
    error_ = {};
    return true;
}

namespace {

// Collects one column as text, with NULL read as an empty string. The names are gathered
// completely and the statement is finalized on return, so no read is still open when the caller
// deletes rows or vacuums. On false, out may hold part of the rows.
bool column_texts(sqlite3 *db, const char *sql, int column, std::vector<std::string> &out) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return false;
    StatementPtr statement(raw);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(statement.get(), column);
        out.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
    }
    return rc == SQLITE_DONE;
}

} // namespace

bool SqlDb::truncate_all() {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (!db_) {
        error_ = {SQLITE_MISUSE, "The database is not opened"};
        return false;
    }
    // Cleared so that the failure branch further down can tell a delete that stored its own
    // message from a failed listing, which stored nothing.
    error_ = {};
    if (!db_begin(db_.get())) {
        capture_error();
        return false;
    }
    std::vector<std::string> databases;
    bool ok = column_texts(db_.get(), "PRAGMA database_list", 1, databases);
    for (const std::string &database : databases) {
        if (!ok)
            break;
        if (database == "temp")
            continue;
        std::vector<std::string> tables;
        // %w doubles quote characters inside a name, so a table called a"b is addressed as "a""b".
        // The schema table does not list itself, so the table definitions stay and only rows go;
        // sqlite_sequence is listed once it exists, which also resets AUTOINCREMENT counters.
        SqliteText list(sqlite3_mprintf("SELECT name FROM \"%w\".sqlite_master WHERE type = 'table'", database.c_str()));
        ok = list && column_texts(db_.get(), list.get(), 0, tables);
        for (const std::string &table : tables) {
            // Names come from the schema, but are quoted all the same.
            SqliteText del(sqlite3_mprintf("DELETE FROM \"%w\".\"%w\"", database.c_str(), table.c_str()));
            char *message = nullptr;
            int rc = del ? sqlite3_exec(db_.get(), del.get(), nullptr, nullptr, &message) : SQLITE_NOMEM;
            SqliteText message_owner(message);
            if (rc != SQLITE_OK) {
                error_ = {rc, message ? message : sqlite3_errstr(rc)};
                tul_log_error("DB-SQL", "Could not truncate table %s.%s (%d): %s\n", database.c_str(), table.c_str(),
                              rc, error_.message.c_str());
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        if (error_.code == SQLITE_OK)
            capture_error();
        db_rollback(db_.get());
        return false;
    }
    if (!db_commit(db_.get())) {
        capture_error();
        db_rollback(db_.get());
        return false;
    }
    char *message = nullptr;
    // VACUUM cannot run inside a transaction, so it follows the commit. If it fails, the call
    // returns false although the rows are already deleted.
    int rc = sqlite3_exec(db_.get(), "VACUUM", nullptr, nullptr, &message);
    SqliteText message_owner(message);
    if (rc != SQLITE_OK) {
        error_ = {rc, message ? message : sqlite3_errstr(rc)};
        tul_log_error("DB-SQL", "Could not vacuum the SQL database (%d): %s\n", rc, error_.message.c_str());
        return false;
    }
    error_ = {};
    return true;
}

bool SqlDb::image_out(std::string &base64, const std::function<bool()> &also) {
    std::lock_guard lock(mutex_);
    // The order matters: also reads the state to be paired with the image first, and if it fails
    // no image is made.
    return db_ && (!also || also()) && db_image_out(db_.get(), temp_dir_, base64);
}

bool SqlDb::image_in(std::string_view base64, const std::function<bool()> &also) {
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    ++writes_;
    const bool installed = db_image_in(db_.get(), temp_dir_, base64);
    // also runs only once the image is in place, so when it fails the database already has the new
    // content.
    return installed && (!also || also());
}

// Caller holds the lock.
bool SqlDb::digest_key(DigestKey &key) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "PRAGMA main.data_version", -1, &raw, nullptr) != SQLITE_OK)
        return false;
    StatementPtr statement(raw);
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return false;
    // data_version moves when another connection commits, but not for our own commits. Those show
    // in the count of changed rows, and writes_ covers calls that may change no row count, such as
    // a CREATE TABLE through run_statement.
    key.data_version = sqlite3_column_int64(statement.get(), 0);
    key.changes = sqlite3_total_changes64(db_.get());
    key.writes = writes_;
    return true;
}

bool SqlDb::digest(std::uint64_t &out, const std::function<bool()> &also) {
    std::lock_guard lock(mutex_);
    if (!db_ || (also && !also()))
        return false;
    // The key is taken before the content is read. If another process commits in between, the
    // stored key is the older one, so the next call sees a difference and reads again instead of
    // keeping an outdated digest.
    DigestKey key;
    if (!digest_key(key))
        return false;
    // The stored key starts with -1 in its fields and so matches no real one, which makes the
    // first call read the content. Later, a move from data_version 2 to 3 is enough to read it
    // again, while an equal key returns digest_ as it is.
    if (key != digest_at_) {
        if (!db_content_digest(db_.get(), digest_))
            return false;
        digest_at_ = key;
    }
    out = digest_;
    return true;
}

} // namespace distridb
