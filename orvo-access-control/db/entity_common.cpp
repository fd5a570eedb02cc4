// The reads and deletes every entity of the catalogue shares: by id, all
// rows, filtered lists, counts, search and pages.
#include "entity_common.h"

#include <libmdbp/sql.h>

#include <cstring>

namespace {

// Counts every question mark, even one inside a quoted literal, so statements passed here must use
// it only as a placeholder.
int placeholders(const char *sql) {
    int count = 0;
    for (const char *p = sql; *p; ++p)
        if (*p == '?')
            ++count;
    return count;
}

} // namespace

bool db_read_int64(const char *sql, const DbBindFn &bind, std::int64_t &value) {
    DbStatement statement(sql);
    if (bind)
        bind(statement);
    value = 0;
    bool first = true;
    return statement.read([&](mdbp_row *row) {
        // Later rows are read but ignored; with no row at all the value stays 0.
        if (first)
            value = mdbp_sql_column_int64(row, 0);
        first = false;
        return true;
    });
}

bool db_run_with_id(const char *sql, std::int64_t id) {
    DbStatement statement(sql);
    for (int i = 1, n = placeholders(sql); i <= n; ++i)
        statement.bind_uid(i, id);
    return statement.run();
}

bool db_run_for_ids(const std::vector<const char *> &statements, const std::vector<std::int64_t> &ids) {
    DbTransaction transaction;
    for (std::int64_t id : ids)
        for (const char *sql : statements) {
            // Statements run id by id in the given order, so a statement that clears references
            // can precede the delete.
            auto entry = transaction.add(sql);
            for (int i = 1, n = placeholders(sql); i <= n; ++i)
                entry.bind_uid(i, id);
        }
    return transaction.run();
}
