// Owners of the database client's statements and transactions, and the
// replicated and local ways the access data runs them.
#include "statement.h"

#include "records.h"

#include <libmdbp/status.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>

// Wraps the database client's C calls so that errors are logged where they occur and then
// remembered. Binds can be chained without checks: the first failure clears the owner's health
// flag, later binds do nothing, and a transaction in that state refuses to run. The run functions
// use the replicated calls, while read, write_local, run_local and db_local_query stay on the
// local connection. The column helpers at the end build UPDATE statements and add them to a
// caller's transaction.
void db_log_status() { tul_log_error("DB", "Error (%d): %s\n", mdbp_status(), mdbp_status_msg()); }

// healthy() gives a reference to the owner's flag, so clearing it here stops the rest of the
// chain. Only the first failure is logged.
bool DbBinder::check(int result) {
    bool &ok = healthy();
    if (!ok)
        return false;
    if (!result) {
        db_log_status();
        ok = false;
    }
    return ok;
}

// Health is tested before target() is called, because after a failed add() the entry may have no
// slot to point at. The other binds keep the same order.
DbBinder &DbBinder::bind_int(int index, std::int32_t value) {
    if (healthy())
        check(mdbp_sql_bind_int(target(), index, value));
    return *this;
}

DbBinder &DbBinder::bind_int64(int index, std::int64_t value) {
    if (healthy())
        check(mdbp_sql_bind_int64(target(), index, value));
    return *this;
}

DbBinder &DbBinder::bind_double(int index, double value) {
    if (healthy())
        check(mdbp_sql_bind_double(target(), index, value));
    return *this;
}

// Passed as a C string, so the stored text ends at the first zero byte in value.
DbBinder &DbBinder::bind_text(int index, const std::string &value) {
    if (healthy())
        check(mdbp_sql_bind_text(target(), index, value.c_str()));
    return *this;
}

// For unique columns such as user.pin: many rows may hold NULL, but only one an empty text.
DbBinder &DbBinder::bind_text_or_null(int index, const std::string &value) {
    return value.empty() ? bind_null(index) : bind_text(index, value);
}

DbBinder &DbBinder::bind_null(int index) {
    if (healthy())
        check(mdbp_sql_bind_null(target(), index));
    return *this;
}

bool DbStatement::prepare(const char *sql) {
    ok_ = mdbp_sql_prepare_statement(&statement_, sql) != 0;
    if (!ok_)
        db_log_status();
    return ok_;
}

// An unprepared statement returns false without a second log line, as prepare() has logged it.
bool DbStatement::run() {
    if (!ok_)
        return false;
    if (mdbp_sql_run_statement(&statement_))
        return true;
    db_log_status();
    return false;
}

namespace {

// Called from C code, which an exception must not unwind through. Only std::bad_alloc is turned
// into 0, so a row function must not throw anything else.
int row_trampoline(mdbp_row *row, void *arg) {
    try {
        return (*static_cast<const DbRowFn *>(arg))(row) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // namespace

bool DbStatement::read(const DbRowFn &on_row) {
    if (!ok_)
        return false;
    // const_cast only fits the pointer into void*; the trampoline casts it back to const.
    if (mdbp_sql_local_run_prepared_statement(&statement_, row_trampoline, const_cast<DbRowFn *>(&on_row)))
        return true;
    db_log_status();
    return false;
}

bool DbStatement::write_local() {
    if (!ok_)
        return false;
    if (mdbp_sql_local_run_prepared_statement(&statement_, nullptr, nullptr))
        return true;
    db_log_status();
    return false;
}

bool db_local_query(const char *sql) {
    if (mdbp_sql_local_run_query(sql))
        return true;
    db_log_status();
    return false;
}

mdbp_statement *DbTransaction::Entry::target() { return &owner_.transaction_.statements[index_]; }

// Returns an entry even after a failure, so callers can chain binds without a test. The slot is
// the last one: after a third add() the count is 3 and the index 2.
DbTransaction::Entry DbTransaction::add(const char *sql) {
    if (ok_) {
        mdbp_statement *statement = mdbp_sql_transaction_new_statement(&transaction_);
        if (!statement || !mdbp_sql_prepare_statement(statement, sql)) {
            db_log_status();
            ok_ = false;
        }
    }
    // A failed append leaves the transaction unhealthy: the entry's binds
    // check that before they touch the slot.
    return Entry(*this, transaction_.statement_count ? transaction_.statement_count - 1 : 0);
}

bool DbTransaction::run() {
    if (!ok_)
        return false;
    // Nothing to do counts as success, so callers may add their statements conditionally.
    if (transaction_.statement_count == 0)
        return true;
    if (mdbp_sql_run_transaction(&transaction_))
        return true;
    db_log_status();
    return false;
}

bool DbTransaction::run_local() {
    if (!ok_)
        return false;
    if (transaction_.statement_count == 0)
        return true;
    if (mdbp_sql_local_run_transaction(&transaction_))
        return true;
    db_log_status();
    return false;
}

namespace {

// "UPDATE table SET column = ?", with " WHERE column = ?" when matching.
bool column_update_sql(DbTransaction &transaction, const char *table, const char *column, bool matching,
                       std::string &sql) {
    try {
        // Table and column names cannot be bound as parameters, so they must come from the code
        // and not from input. For reader and moduleid the result is "UPDATE reader SET moduleid =
        // ? WHERE moduleid = ?".
        sql = std::string("UPDATE ") + table + " SET " + column + " = ?";
        if (matching)
            sql += std::string(" WHERE ") + column + " = ?";
    } catch (const std::bad_alloc &) {
        tul_log_error("DB", "No memory for SQL statement (%d): %s", ENOMEM, std::strerror(ENOMEM));
        transaction.fail();
        return false;
    }
    return true;
}

} // namespace

bool db_add_update_int_column(DbTransaction &transaction, const char *table, const char *column,
                              std::int32_t new_value, std::int32_t old_value) {
    std::string sql;
    if (!column_update_sql(transaction, table, column, true, sql))
        return false;
    transaction.add(sql.c_str()).bind_int(1, new_value).bind_int(2, old_value);
    return transaction.ok();
}

// Changes each row that holds old_value. An empty old_value matches empty texts but not NULL.
bool db_add_update_text_column(DbTransaction &transaction, const char *table, const char *column,
                               const std::string &new_value, const std::string &old_value) {
    std::string sql;
    if (!column_update_sql(transaction, table, column, true, sql))
        return false;
    transaction.add(sql.c_str()).bind_text(1, new_value).bind_text(2, old_value);
    return transaction.ok();
}

// Has no WHERE: the value goes into every row of the table.
bool db_add_set_text_column(DbTransaction &transaction, const char *table, const char *column,
                            const std::string &value) {
    std::string sql;
    if (!column_update_sql(transaction, table, column, false, sql))
        return false;
    transaction.add(sql.c_str()).bind_text(1, value);
    return transaction.ok();
}

// NULL comes back as an empty string, so callers cannot tell the two apart. The length is asked
// for after the text, the order SQLite advises, since fetching the text may convert the value.
std::string db_column_text(mdbp_row *row, int column, std::size_t limit) {
    const char *text = mdbp_sql_column_text(row, column);
    if (!text)
        return {};
    // Rows written elsewhere (another module, an older version) are held to
    // the same rule as the texts that come in here.
    std::size_t length = static_cast<std::size_t>(mdbp_sql_column_bytes(row, column));
    return db_fitted_text(std::string_view(text, length), limit);
}
