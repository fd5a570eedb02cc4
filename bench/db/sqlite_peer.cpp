/*
 * Runs the benchmark's SQL straight on one SQLite connection, turning SQLite error codes into
 * exceptions that carry the engine's message. The constructor opens the database and sets how it
 * waits for locks; create_schema() must have run before rows are written. The insert and the
 * update each keep one prepared statement for the life of the connection, so repeated writes pay
 * only for binding, stepping and resetting.
 */
#include "sqlite_peer.hpp"

#include "bench_util.hpp"
#include "workload.hpp"

#include <chrono>
#include <thread>

namespace dbbench {

namespace {

struct Finalize {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

// The client library's handler: 1 ms naps for about 5 s.
int busy_retry(void *, int retries) {
    // SQLite passes the number of earlier calls for the same lock, starting at 0, so 0 to 5000 nap
    // and the next call gives up, which lets the statement fail as busy.
    if (retries >= 5001)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

} // namespace

PeerDb::PeerDb(const std::string &path, Busy busy) {
    sqlite3 *raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is checked: a failed open usually still yields a handle, which holds
    // the message and has to be closed.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        fail("open " + path + ": " + (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc)));
    if (busy == Busy::Timeout)
        sqlite3_busy_timeout(db_.get(), 5000);
    else
        sqlite3_busy_handler(db_.get(), busy_retry, nullptr);
    exec(kSqlPragmas);
}

void PeerDb::engine_failure(const char *what) { fail(std::string(what) + ": " + sqlite3_errmsg(db_.get())); }

void PeerDb::exec(const char *sql) {
    char *error = nullptr;
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
    // Copied here because the next line frees SQLite's own message.
    std::string text = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if (rc != SQLITE_OK)
        fail(std::string(sql) + ": " + text);
}

void PeerDb::create_schema() {
    exec("BEGIN IMMEDIATE");
    exec(kCreateRows);
    exec(kCreateCounters);
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), kAddCounter, -1, &raw, nullptr) != SQLITE_OK)
        engine_failure("prepare the counters");
    StatementPtr add(raw);
    // Adds ids 0 to 15, and leaves existing counters as they are. An UPDATE for a client outside
    // that range would match no row and still finish without an error.
    for (int id = 0; id < kMaxWriters; ++id)
        if (sqlite3_bind_int(raw, 1, id) != SQLITE_OK || sqlite3_step(raw) != SQLITE_DONE ||
            sqlite3_reset(raw) != SQLITE_OK)
            engine_failure("add the counters");
    exec("COMMIT");
}

sqlite3_stmt *PeerDb::kept(Statement &statement, const char *sql, const char *what) {
    // The SQL text counts only on the first call; later calls return the statement already held,
    // which stays owned by the member.
    if (!statement) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
            engine_failure(what);
        statement.reset(raw);
    }
    return statement.get();
}

void PeerDb::insert(int client, std::int64_t seq) {
    const std::string payload = make_payload(client, seq);
    sqlite3_stmt *raw = kept(insert_, kInsertRow, "prepare the insert");
    if (sqlite3_bind_int(raw, 1, client) != SQLITE_OK || sqlite3_bind_int64(raw, 2, seq) != SQLITE_OK ||
        sqlite3_bind_text(raw, 3, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC) != SQLITE_OK)
        engine_failure("bind the insert");
    // The result is saved so that the statement is reset whatever happened; otherwise the next
    // bind would be refused. The payload was bound without a copy, so its binding is cleared
    // before the string goes out of scope.
    const int rc = sqlite3_step(raw);
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    if (rc != SQLITE_DONE)
        engine_failure("insert");
}

void PeerDb::update(int client, std::int64_t seq) {
    sqlite3_stmt *raw = kept(update_, kUpdateCounter, "prepare the update");
    if (sqlite3_bind_int(raw, 1, client) != SQLITE_OK || sqlite3_bind_int64(raw, 2, seq) != SQLITE_OK)
        engine_failure("bind the update");
    const int rc = sqlite3_step(raw);
    sqlite3_reset(raw);
    if (rc != SQLITE_DONE)
        engine_failure("update");
}

void PeerDb::write_transaction(int client, std::int64_t seq) {
    exec("BEGIN IMMEDIATE");
    try {
        insert(client, seq);
        update(client, seq);
        exec("COMMIT");
    } catch (const Failure &) {
        // Called directly rather than through exec(), so that a failing ROLLBACK cannot throw and
        // replace the failure being passed on.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void PeerDb::insert_row(int client, std::int64_t seq) { insert(client, seq); }

// Prepares and finalizes its statement on each call and reads no table.
void PeerDb::select_one() {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "SELECT 1", -1, &raw, nullptr) != SQLITE_OK)
        engine_failure("prepare SELECT 1");
    StatementPtr statement(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        engine_failure("SELECT 1");
}

} // namespace dbbench
