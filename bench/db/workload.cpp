/*
 * Builds the row payloads and the JSON request texts of the benchmark. Each request text starts as
 * the client library's transaction or statement record, gets its SQL and bound values, and is then
 * encoded; the record is freed afterwards and only the string is returned. The payload depends on
 * nothing but client and sequence, so whoever writes the same pair stores the same text.
 */
#include "workload.hpp"

#include "bench_util.hpp"

#include <libmdbp/protocol.hpp>
#include <libmdbp/sql.h>
#include <libmdbp/types.h>

#include <cstdio>

namespace dbbench {

namespace {

// Owns the library's record and frees it in the destructor, also when a bind or the encoding
// throws; a copy would free the same statements twice.
class Transaction {
  public:
    Transaction() = default;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() { mdbp_free_transaction(&transaction_); }

    // Valid until the next call.
    mdbp_statement &add(const char *sql) {
        mdbp_statement *statement = mdbp_sql_transaction_new_statement(&transaction_);
        if (!statement || !mdbp_sql_prepare_statement(statement, sql))
            fail("no memory for a statement");
        return *statement;
    }

    std::string json() const {
        tul::JsonPtr encoded = mdbp::encode_transaction(transaction_);
        if (!encoded)
            fail("could not encode a transaction");
        return mdbp::to_text(encoded.get());
    }

  private:
    mdbp_transaction transaction_{};
};

void bind_ok(int ok) {
    if (!ok)
        fail("could not bind a value");
}

void add_insert(Transaction &transaction, int client, std::int64_t seq) {
    const std::string payload = make_payload(client, seq);
    mdbp_statement &insert = transaction.add(kInsertRow);
    bind_ok(mdbp_sql_bind_int(&insert, 1, client));
    bind_ok(mdbp_sql_bind_int64(&insert, 2, seq));
    bind_ok(mdbp_sql_bind_text(&insert, 3, payload.c_str()));
}

} // namespace

std::string make_payload(int client, std::int64_t seq) {
    char head[48];
    // The longest possible numbers make 44 characters, so the buffer is never too small.
    int n = std::snprintf(head, sizeof head, "writer %02d seq %012lld ", client, static_cast<long long>(seq));
    std::string payload(head, static_cast<std::size_t>(n > 0 ? n : 0));
    // A badge-event-like text rather than one repeated byte.
    static constexpr char kFill[] = "door 3 north entrance; badge accepted; zone lobby; ";
    // Client 3 with sequence 42 has a head of 27 characters, so the fill starts at index 27 of its
    // 51 characters, inside "badge", and adds 73. The - 1 keeps the terminating zero out of the
    // text.
    while (payload.size() < kPayloadSize)
        payload += kFill[payload.size() % (sizeof kFill - 1)];
    payload.resize(kPayloadSize);
    return payload;
}

std::string schema_transaction_json() {
    Transaction transaction;
    transaction.add(kCreateRows);
    transaction.add(kCreateCounters);
    // One statement per counter row, so the transaction holds 18 statements: two tables and 16
    // inserts.
    for (int id = 0; id < kMaxWriters; ++id)
        bind_ok(mdbp_sql_bind_int(&transaction.add(kAddCounter), 1, id));
    return transaction.json();
}

std::string write_transaction_json(int client, std::int64_t seq) {
    Transaction transaction;
    // The INSERT is fully bound before add() is called again, which ends the life of its
    // reference.
    add_insert(transaction, client, seq);
    mdbp_statement &update = transaction.add(kUpdateCounter);
    bind_ok(mdbp_sql_bind_int(&update, 1, client));
    bind_ok(mdbp_sql_bind_int64(&update, 2, seq));
    return transaction.json();
}

std::string fill_transaction_json(int client, std::int64_t first_seq, int count) {
    Transaction transaction;
    // A first_seq of 10 and a count of 3 insert sequences 10, 11 and 12; the counter rows are not
    // touched.
    for (int i = 0; i < count; ++i)
        add_insert(transaction, client, first_seq + i);
    return transaction.json();
}

std::string statement_json(const char *sql) {
    mdbp_statement statement{};
    if (!mdbp_sql_prepare_statement(&statement, sql))
        fail("no memory for a statement");
    tul::JsonPtr encoded = mdbp::encode_statement(statement);
    // Freed before the check, so that a failed encoding does not leak the statement.
    mdbp_free_statement(&statement);
    if (!encoded)
        fail("could not encode a statement");
    return mdbp::to_text(encoded.get());
}

} // namespace dbbench
