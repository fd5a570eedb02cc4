// Search and page bodies into the query builder of every entity family.
// Whatever the builder accepts must prepare against the real schema, and
// the user's text must reach the query only through its bound parameters:
// the same request with neutral keywords builds the same query text.
#include "api/family_body.h"
#include "db/badge_db.h"
#include "db/camera_db.h"
#include "db/counter_db.h"
#include "db/group_db.h"
#include "db/io_connection_db.h"
#include "db/page_builder.h"
#include "db/passage_db.h"
#include "db/reader_db.h"
#include "db/schedule_db.h"
#include "db/schema.h"
#include "db/user_db.h"
#include "db/zone_db.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

sqlite3 *db = nullptr;

using PartsFn = const DbQueryParts &(*)();
constexpr PartsFn kFamilies[] = {
    db_zone_query_parts,  db_counter_query_parts,  db_schedule_query_parts,      db_camera_query_parts,
    db_user_query_parts,  db_badge_query_parts,    db_group_query_parts,         db_reader_query_parts,
    db_passage_query_parts, db_io_connection_query_parts,
};

void exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "schema: %s: %s\n", error, sql);
        std::abort();
    }
}

// Prepares the query; its parameters must be exactly its binds.
void must_prepare(const DbBuiltQuery &query) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, query.sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "does not prepare: %s\n  %s\n", sqlite3_errmsg(db), query.sql.c_str());
        std::abort();
    }
    if (sqlite3_bind_parameter_count(statement) != static_cast<int>(query.binds.size()))
        std::abort();
    sqlite3_finalize(statement);
}

// The request with every keyword replaced by one of no meaning to SQL. The
// builder picks the form of a keyword's match by whether it can span the
// space between two columns (a space, % or _ in it), so the stand-in keeps
// that: the SQL may depend on it, never on the keyword's text.
std::string neutral(const std::string &searchstring) {
    std::string out;
    for (const std::string &keyword : db_search_keywords(searchstring))
        out += keyword.find_first_of(" %_") == std::string::npos ? "k " : "k_ ";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tul_log_setup("NONE", "/dev/null");
    if (sqlite3_open(":memory:", &db) != SQLITE_OK)
        std::abort();
    exec("ATTACH DATABASE ':memory:' AS memdb");
    int count = 0;
    const char *const *tables = schema_table_statements(count);
    for (int i = 0; i < count; ++i)
        exec(tables[i]);
    exec(schema_memdb_statements());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    const DbQueryParts &parts = kFamilies[data[0] % std::size(kFamilies)]();
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    tul::JsonPtr body(json_tokener_parse(text.c_str()));
    try {
        PageRequest request;
        if (data[0] & 0x80) {
            if (api_family::parse_searchstring(body.get(), request.searchstring) != 0)
                return 0;
            const DbBuiltQuery search = db_build_search(parts, request.searchstring);
            must_prepare(search);
            if (search.sql != db_build_search(parts, neutral(request.searchstring)).sql)
                std::abort();
            return 0;
        }
        if (api_family::parse_page(body.get(), request) != 0)
            return 0;
        DbBuiltQuery count, page;
        if (db_build_page(parts, request, count, page) != DbPage::ok)
            return 0;
        must_prepare(count);
        must_prepare(page);
        // Sort columns come from the select list, never from the request.
        PageRequest plain = request;
        plain.searchstring = neutral(request.searchstring);
        DbBuiltQuery plain_count, plain_page;
        if (db_build_page(parts, plain, plain_count, plain_page) != DbPage::ok || plain_page.sql != page.sql ||
            plain_count.sql != count.sql)
            std::abort();
        for (const SortRule &rule : request.sort_rules)
            for (char c : rule.column)
                if (!(c == '_' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9')))
                    std::abort();
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
