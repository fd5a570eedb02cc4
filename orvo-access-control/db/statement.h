#pragma once

// Owners of the client library's statements and transactions, and the ways
// the access data runs them: replicated statement or transaction, local
// read (row by row or through a record parser) and local write. Every
// failure is logged once with the library's status and reported as false;
// the statement or transaction is freed when its owner goes.
#include <libmdbp/sql.h>
#include <libmdbp/types.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

// Logs "Error (%d): %s\n" with the library's status.
void db_log_status();

using DbRowFn = std::function<bool(mdbp_row *row)>;

// Binds with positions from 1. A failed prepare or bind makes every later
// call on the statement a no-op and its run false.
class DbBinder {
  public:
    DbBinder &bind_int(int index, std::int32_t value);
    DbBinder &bind_int64(int index, std::int64_t value);
    DbBinder &bind_uid(int index, std::int64_t value) { return bind_int64(index, value); }
    DbBinder &bind_double(int index, double value);
    DbBinder &bind_text(int index, const std::string &value);
    // An empty text is stored as NULL.
    DbBinder &bind_text_or_null(int index, const std::string &value);
    DbBinder &bind_null(int index);

  protected:
    DbBinder() = default;
    ~DbBinder() = default;
    virtual mdbp_statement *target() = 0;
    virtual bool &healthy() = 0;

  private:
    bool check(int result);
};

class DbStatement : public DbBinder {
  public:
    DbStatement() = default;
    explicit DbStatement(const char *sql) { prepare(sql); }
    DbStatement(const DbStatement &) = delete;
    DbStatement &operator=(const DbStatement &) = delete;
    virtual ~DbStatement() { mdbp_free_statement(&statement_); }

    bool prepare(const char *sql);
    bool ok() const { return ok_; }
    const mdbp_statement *get() const { return &statement_; }

    // Replicated through the database daemon.
    bool run();
    // On the local connection: each row to on_row (false stops with failure).
    bool read(const DbRowFn &on_row);
    // Local write (memdb).
    bool write_local();

  private:
    mdbp_statement *target() override { return &statement_; }
    bool &healthy() override { return ok_; }

    mdbp_statement statement_{};
    bool ok_ = false;
};

class DbTransaction {
  public:
    class Entry : public DbBinder {
      public:
        Entry(DbTransaction &owner, std::uint32_t index) : owner_(owner), index_(index) {}

      private:
        mdbp_statement *target() override;
        bool &healthy() override { return owner_.ok_; }

        DbTransaction &owner_;
        std::uint32_t index_;
    };

    DbTransaction() = default;
    DbTransaction(const DbTransaction &) = delete;
    DbTransaction &operator=(const DbTransaction &) = delete;
    ~DbTransaction() { mdbp_free_transaction(&transaction_); }

    // Appends a statement; bind through the entry before the next append
    // or later, the entry stays valid either way.
    Entry add(const char *sql);
    bool ok() const { return ok_; }
    std::uint32_t size() const { return transaction_.statement_count; }
    const mdbp_transaction *get() const { return &transaction_; }
    // A record of the caller's failure (for example no memory for a text).
    void fail() { ok_ = false; }

    // All or nothing, replicated. An empty transaction succeeds at once.
    bool run();
    bool run_local();

  private:
    friend class Entry;
    mdbp_transaction transaction_{};
    bool ok_ = true;
};

// Local statements without binds (memdb), several separated by ';'.
bool db_local_query(const char *sql);

// Generic column updates added to a caller's transaction; the names come
// from the code, never from a request.
// "UPDATE table SET column = new WHERE column = old"
bool db_add_update_int_column(DbTransaction &transaction, const char *table, const char *column, std::int32_t new_value,
                              std::int32_t old_value);
bool db_add_update_text_column(DbTransaction &transaction, const char *table, const char *column,
                               const std::string &new_value, const std::string &old_value);
// "UPDATE table SET column = value" on every row.
bool db_add_set_text_column(DbTransaction &transaction, const char *table, const char *column,
                            const std::string &value);

// Lists through the parser way of the library: parse turns a row into a
// record, sink receives each record (false stops the list and fails it).
template <typename Record> using DbSink = std::function<bool(const Record &)>;

namespace db_detail {

template <typename Record> struct ListRead {
    bool (*parse)(mdbp_row *, Record &);
    const DbSink<Record> *sink;
};

template <typename Record> int list_sink(void *object, void *arg) {
    auto *read = static_cast<ListRead<Record> *>(arg);
    try {
        return (*read->sink)(*static_cast<Record *>(object)) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

template <typename Record> int list_parser(mdbp_row *row, mdbp_app_handler handler, void *arg) {
    auto *read = static_cast<ListRead<Record> *>(arg);
    try {
        Record record{};
        if (!read->parse(row, record))
            return 0;
        return mdbp_sql_local_call_app_handler(handler, &record, arg);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // namespace db_detail

template <typename Record>
bool db_read_list(const DbStatement &statement, bool (*parse)(mdbp_row *, Record &), const DbSink<Record> &sink) {
    if (!statement.ok())
        return false;
    db_detail::ListRead<Record> read{parse, &sink};
    if (mdbp_sql_local_run_prepared_statement_with_parser(statement.get(), db_detail::list_parser<Record>,
                                                          db_detail::list_sink<Record>, &read))
        return true;
    db_log_status();
    return false;
}

// A sink that appends to a vector.
template <typename Record> DbSink<Record> db_collect(std::vector<Record> &into) {
    return [&into](const Record &record) {
        into.push_back(record);
        return true;
    };
}

// Column text cut to at most limit characters; NULL gives "".
std::string db_column_text(mdbp_row *row, int column, std::size_t limit);
