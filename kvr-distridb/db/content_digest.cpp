// Order-independent digest of a database's rows, compared in heartbeats.
#include "db/content_digest.hpp"

#include <libtul/log.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace distridb {

namespace {

// Reduces the rows of a database to one 64-bit number. db_content_digest lists the tables, hashes
// each row on its own through a fresh RowHash and adds up the results. A sum comes out the same in
// whatever order its parts are added, so the order of the rows does not matter, while the order of
// the columns within a row does. A read error gives false and leaves the caller's digest as it
// was.
constexpr const char *kTag = "DATABASE";

// FNV-1a over the bytes, then a final mix: a plain sum of FNV values would
// let rows that differ in one low byte cancel out too easily.
class RowHash {
  public:
    void add(const void *bytes, std::size_t size) {
        const auto *p = static_cast<const unsigned char *>(bytes);
        for (std::size_t i = 0; i < size; ++i) {
            state_ ^= p[i];
            state_ *= 0x100000001b3ULL;
        }
    }
    // Low byte first by shifting, not by copying memory, so hosts of either byte order get the
    // same hash: 0x0102 goes in as 02 01 and six zero bytes.
    void add_u64(std::uint64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        add(bytes, sizeof bytes);
    }
    std::uint64_t finish() const {
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

  private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

void add_column(RowHash &hash, sqlite3_stmt *statement, int column) {
    const int type = sqlite3_column_type(statement, column);
    const unsigned char tag = static_cast<unsigned char>(type);
    // The type goes in first, so the integer 1 and the text "1" hash differently; a NULL adds
    // nothing but this byte.
    hash.add(&tag, 1);
    switch (type) {
    case SQLITE_INTEGER: hash.add_u64(static_cast<std::uint64_t>(sqlite3_column_int64(statement, column))); break;
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, column);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        hash.add_u64(bits);
        break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const void *bytes = type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(statement, column))
                                                : sqlite3_column_blob(statement, column);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        // The length marks where the value ends, so bytes of one column cannot pass for the start
        // of the next. An empty blob has a null pointer and adds the length 0 alone.
        hash.add_u64(size);
        if (bytes)
            hash.add(bytes, size);
        break;
    }
    default: break;
    }
}

bool table_names(sqlite3 *db, std::vector<std::string> &names) {
    sqlite3_stmt *raw = nullptr;
    // The escaped underscore stands for itself. As a LIKE wildcard it would also leave out a table
    // named sqlitedata.
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                           "ESCAPE '\\' ORDER BY name",
                           -1, &raw, nullptr) != SQLITE_OK)
        return false;
    StatementPtr statement(raw);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(statement.get(), 0);
        names.emplace_back(name ? reinterpret_cast<const char *>(name) : "");
    }
    return rc == SQLITE_DONE;
}

} // namespace

bool db_content_digest(sqlite3 *db, std::uint64_t &digest) {
    std::vector<std::string> tables;
    if (!table_names(db, tables)) {
        tul_log_error(kTag, "Could not list the tables for the content digest: %s\n", sqlite3_errmsg(db));
        return false;
    }
    std::uint64_t sum = 0;
    for (const std::string &table : tables) {
        // The name comes from the schema; quoted all the same.
        SqliteText sql(sqlite3_mprintf("SELECT * FROM main.\"%w\"", table.c_str()));
        sqlite3_stmt *raw = nullptr;
        if (!sql || sqlite3_prepare_v2(db, sql.get(), -1, &raw, nullptr) != SQLITE_OK) {
            tul_log_error(kTag, "Could not read table %s for the content digest: %s\n", table.c_str(),
                          sqlite3_errmsg(db));
            return false;
        }
        StatementPtr statement(raw);
        const int columns = sqlite3_column_count(statement.get());
        int rc;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            RowHash hash;
            // The + 1 takes in the terminating zero as the end of the name; the name itself makes
            // equal rows of two tables count differently.
            hash.add(table.data(), table.size() + 1);
            for (int column = 0; column < columns; ++column)
                add_column(hash, statement.get(), column);
            // Unsigned overflow just wraps around. Two identical rows count twice, where an XOR
            // would cancel them out.
            sum += hash.finish();
        }
        if (rc != SQLITE_DONE) {
            tul_log_error(kTag, "Could not read table %s for the content digest: %s\n", table.c_str(),
                          sqlite3_errmsg(db));
            return false;
        }
    }
    digest = sum;
    return true;
}

// Sixteen digits and the terminator fill the 17 bytes; 255 gives "00000000000000ff".
std::string digest_text(std::uint64_t digest) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, digest);
    return text;
}

} // namespace distridb
