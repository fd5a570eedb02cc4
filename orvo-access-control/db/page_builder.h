#pragma once

// The one builder behind every search and page query: the entity's select
// list with a search text made of its searchable columns, LIKE conditions
// for the keywords of the user's search string (always bound), GROUP BY,
// ORDER BY from the sort rules and LIMIT/OFFSET, and the count query that
// gives the number of pages.
#include "page_request.h"
#include "statement.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One column of a page query's select list. Only a plain column (with or
// without its table prefix) or a named expression can be sorted on.
struct DbSelectItem {
    const char *expression;
    const char *alias = nullptr;
};

struct DbQueryParts {
    std::vector<DbSelectItem> select;
    std::string from;       // "FROM zone ..."
    std::string group_by;   // "GROUP BY zone.id", or empty
    std::string count;      // "SELECT COUNT(DISTINCT zone.id)"
    std::string searchable; // space-separated columns
    // Each row of the join is one combination, so a keyword that stays
    // inside one column (see db_keyword_within_column) matches the row
    // exactly when one searchable column holds it: matched column by column,
    // it needs no search text built for every row.
    bool match_by_column = false;
};

struct DbBuiltQuery {
    std::string sql;
    std::vector<std::string> binds; // texts at positions 1, 2 ...
};

enum class DbPage {
    ok,
    invalid_page, // page_number or items_per_page below 1, or an offset out of range
    invalid_sort, // a sort order above 2 or below 0, or a column not in the select list
    failed,       // the database, or no memory for the query
};

// "SELECT a, b AS c, ..."
std::string db_select_list(const DbQueryParts &parts);

// White space separates keywords; a part in single quotes is one keyword
// with its inner blanks. Empty keywords are dropped.
std::vector<std::string> db_search_keywords(std::string_view searchstring);

// The search query: no ORDER BY and no LIMIT.
DbBuiltQuery db_build_search(const DbQueryParts &parts, std::string_view searchstring);

// The count and page queries of a page request; anything but ok builds nothing.
DbPage db_build_page(const DbQueryParts &parts, const PageRequest &request, DbBuiltQuery &count, DbBuiltQuery &page);

// A page selected by id first: the ids come from the main table alone, in
// the order of the sort rules and then by id, with the search as one
// correlated EXISTS over the joined rows of each (a row matches when one
// combination of its joined rows holds every keyword, as in the grouped
// query). The caller reads the page's rows by id afterwards.
//
// A keyword without a blank, '%' or '_' cannot match across the ' ' that
// joins two columns of the search text, so it matches a row exactly when
// one of the row's columns (or joined rows) holds it. With column_matches
// given, such a keyword is matched column by column, each term a condition
// on the main table's row with one ? for the pattern, which together must
// cover every searchable column. A search of one such keyword needs
// nothing more; with more keywords the column terms choose the rows that
// the correlated EXISTS then decides, as only it knows which keywords
// share one combination of joined rows.
struct DbIdPageParts {
    const char *from;       // "FROM user"
    const char *id_column;  // "user.id"
    const char *match_from; // the joins of one row: "FROM user AS u LEFT JOIN ... WHERE u.id = user.id"
    // "user.firstname LIKE ?", "user.id IN (SELECT ... LIKE ?)"; each ? is the pattern
    std::vector<const char *> column_matches = {};
};

// Whether a keyword of the search can only match inside one column.
bool db_keyword_within_column(std::string_view keyword);

// The count and the id page; the page answers one id a row and, when the
// search has keywords, the number of all matches beside it, so that the
// search runs once for a page that is not past the end.
DbPage db_build_id_page(const DbQueryParts &parts, const DbIdPageParts &ids, const PageRequest &request,
                        DbBuiltQuery &count, DbBuiltQuery &page);

// The ids of the page in page order and the number of pages.
DbPage db_run_id_page(const DbQueryParts &parts, const DbIdPageParts &ids, const PageRequest &request,
                      std::vector<std::int64_t> &page_ids, std::int64_t &page_count);

// (count + items_per_page - 1) / items_per_page without overflow.
std::int64_t db_page_count(std::int64_t count, std::int64_t items_per_page);

// Prepares a built query with its binds.
bool db_prepare(const DbBuiltQuery &query, DbStatement &statement);

// Runs the count, then the page query row by row.
DbPage db_run_page(const DbQueryParts &parts, const PageRequest &request, const DbRowFn &on_row,
                   std::int64_t &page_count);

bool db_run_count(const DbBuiltQuery &query, std::int64_t &count);

// The page with records through the parser way.
template <typename Record>
DbPage db_run_page(const DbQueryParts &parts, const PageRequest &request, bool (*parse)(mdbp_row *, Record &),
                   const DbSink<Record> &sink, std::int64_t &page_count) {
    DbBuiltQuery count, page;
    DbPage built = db_build_page(parts, request, count, page);
    if (built != DbPage::ok)
        return built;
    std::int64_t rows = 0;
    if (!db_run_count(count, rows))
        return DbPage::failed;
    page_count = db_page_count(rows, request.items_per_page);
    DbStatement statement;
    if (!db_prepare(page, statement) || !db_read_list(statement, parse, sink))
        return DbPage::failed;
    return DbPage::ok;
}

// The search with records through the parser way.
template <typename Record>
bool db_run_search(const DbQueryParts &parts, std::string_view searchstring, bool (*parse)(mdbp_row *, Record &),
                   const DbSink<Record> &sink) {
    DbStatement statement;
    return db_prepare(db_build_search(parts, searchstring), statement) && db_read_list(statement, parse, sink);
}
