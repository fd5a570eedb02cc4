#pragma once

// The statements both sides of the database benchmark run: a write
// transaction is one INSERT of a ~100-byte row and one UPDATE of the
// writer's own counter row; reads are point SELECTs by primary key.
#include <cstdint>
#include <string>
#include <vector>

namespace dbbench {

inline constexpr int kMaxWriters = 16;
inline constexpr std::size_t kPayloadSize = 100;

inline constexpr const char *kCreateRows =
    "CREATE TABLE IF NOT EXISTS bench_row(id INTEGER PRIMARY KEY, client INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, payload TEXT NOT NULL)";
inline constexpr const char *kCreateCounters =
    "CREATE TABLE IF NOT EXISTS bench_counter(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, "
    "last_seq INTEGER NOT NULL)";
inline constexpr const char *kAddCounter = "INSERT OR IGNORE INTO bench_counter(id, n, last_seq) VALUES (?1, 0, 0)";
inline constexpr const char *kInsertRow = "INSERT INTO bench_row(client, seq, payload) VALUES (?1, ?2, ?3)";
inline constexpr const char *kUpdateCounter = "UPDATE bench_counter SET n = n + 1, last_seq = ?2 WHERE id = ?1";
inline constexpr const char *kReadRow = "SELECT client, seq, payload FROM bench_row WHERE id = ?1";
inline constexpr const char *kRowRange = "SELECT count(*), coalesce(min(id), 0), coalesce(max(id), 0) FROM bench_row";

// Exactly kPayloadSize characters, naming the writer and the sequence.
std::string make_payload(int client, std::int64_t seq);

// JSON texts of MDBP request payloads, built with the client library's
// own records and encoders.
std::string schema_transaction_json();
std::string write_transaction_json(int client, std::int64_t seq);
// count single-row inserts in one transaction (for filling the table).
std::string fill_transaction_json(int client, std::int64_t first_seq, int count);
std::string statement_json(const char *sql);

} // namespace dbbench
