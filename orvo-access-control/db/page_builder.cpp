// The one builder of every search and page query: select list, bound LIKE
// conditions for the keywords, grouping, order and limits.
#include "page_builder.h"

#include <libmdbp/sql.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Tests fixed characters, so the result does not depend on the locale as isspace does.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_column_reference(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!(c == '_' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The select-list text for a requested sort column, or null when the
// column is not one the page selects.
const char *sort_column(const DbQueryParts &parts, std::string_view requested) {
    // The first match wins. For an item "grp.name" both "grp.name" and "name" are accepted, and
    // both return "grp.name". If two columns share the part after the dot, the short name means
    // the earlier one.
    for (const DbSelectItem &item : parts.select) {
        const char *name = item.alias ? item.alias : item.expression;
        std::string_view full(name);
        // A computed expression without an alias has no name to sort by.
        if (!item.alias && !is_column_reference(full))
            continue;
        if (requested == full)
            return name;
        std::size_t dot = full.rfind('.');
        if (dot != std::string_view::npos && requested == full.substr(dot + 1))
            return name;
    }
    return nullptr;
}

template <typename Fn> void for_each_column(const DbQueryParts &parts, Fn &&fn) {
    std::string_view columns = parts.searchable;
    std::size_t at = 0;
    while (at < columns.size()) {
        std::size_t end = columns.find(' ', at);
        if (end == std::string_view::npos)
            end = columns.size();
        if (end > at)
            fn(columns.substr(at, end - at));
        at = end + 1;
    }
}

// The searchable columns as one text, each NULL as empty.
void append_search_text(const DbQueryParts &parts, std::string &sql) {
    sql += "(";
    bool first = true;
    for_each_column(parts, [&](std::string_view column) {
        if (!first)
            sql += " || ' ' || ";
        sql += "IFNULL(";
        sql.append(column);
        sql += ",'')";
        first = false;
    });
    sql += ")";
}

// Select list, search text, FROM clause and keyword conditions.
void build_filtered(const std::string &select, const DbQueryParts &parts, std::string_view searchstring,
                    DbBuiltQuery &out) {
    out.sql = select;
    out.sql += ", ";
    append_search_text(parts, out.sql);
    out.sql += "  AS searchstring ";
    out.sql += parts.from;
    std::vector<std::string> keywords = db_search_keywords(searchstring);
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        out.sql += i == 0 ? " WHERE " : " AND ";
        std::string pattern = "%" + keywords[i] + "%";
        if (!parts.match_by_column || !db_keyword_within_column(keywords[i])) {
            out.sql += "searchstring LIKE ? ";
            out.binds.push_back(std::move(pattern));
            continue;
        }
        out.sql += "(";
        bool first = true;
        for_each_column(parts, [&](std::string_view column) {
            if (!first)
                out.sql += " OR ";
            out.sql.append(column);
            out.sql += " LIKE ?";
            out.binds.push_back(pattern);
            first = false;
        });
        out.sql += ") ";
    }
}

// The exact filter: one correlated EXISTS whose rows carry the search text.
void append_exists(const DbQueryParts &parts, const DbIdPageParts &ids, const std::vector<std::string> &keywords,
                   DbBuiltQuery &out) {
    out.sql += "EXISTS (SELECT 1 FROM (SELECT ";
    append_search_text(parts, out.sql);
    out.sql += " AS searchstring ";
    out.sql += ids.match_from;
    out.sql += ")";
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        out.sql += i == 0 ? " WHERE searchstring LIKE ?" : " AND searchstring LIKE ?";
        out.binds.push_back("%" + keywords[i] + "%");
    }
    out.sql += ")";
}

// The id page's filter: nothing without keywords; the column terms for each
// keyword that stays inside one column; the EXISTS unless one such keyword
// is the whole search.
void append_id_filter(const DbQueryParts &parts, const DbIdPageParts &ids, const std::vector<std::string> &keywords,
                      DbBuiltQuery &out) {
    if (keywords.empty())
        return;
    out.sql += " WHERE ";
    std::size_t by_column = 0;
    if (!ids.column_matches.empty()) {
        for (const std::string &keyword : keywords) {
            if (!db_keyword_within_column(keyword))
                continue;
            out.sql += by_column++ ? " AND (" : "(";
            for (std::size_t i = 0; i < ids.column_matches.size(); ++i) {
                if (i)
                    out.sql += " OR ";
                out.sql += ids.column_matches[i];
                for (const char *c = ids.column_matches[i]; *c; ++c)
                    if (*c == '?')
                        out.binds.push_back("%" + keyword + "%");
            }
            out.sql += ")";
        }
    }
    if (by_column == 1 && keywords.size() == 1)
        return;
    if (by_column)
        out.sql += " AND ";
    append_exists(parts, ids, keywords, out);
}

// Checks the paging and sort rules and gives the offset and ORDER BY terms
// ("a COLLATE NOCASE DESC,b ...", empty when nothing is sorted).
DbPage check_page(const DbQueryParts &parts, const PageRequest &request, std::int64_t &offset, std::string &order);

DbPage build_page(const DbQueryParts &parts, const PageRequest &request, DbBuiltQuery &count, DbBuiltQuery &page);

void log_no_memory() { tul_log_error("DB", "No memory for query buffer (%d): %s\n", ENOMEM, std::strerror(ENOMEM)); }

} // namespace

// The order of the items sets the column index each row parser reads by.
std::string db_select_list(const DbQueryParts &parts) {
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < parts.select.size(); ++i) {
        if (i)
            select += ", ";
        select += parts.select[i].expression;
        if (parts.select[i].alias) {
            select += " AS ";
            select += parts.select[i].alias;
        }
    }
    return select;
}

std::vector<std::string> db_search_keywords(std::string_view text) {
    std::vector<std::string> keywords;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i, end;
        // A quote counts only at the start of a part: 'main door' lab gives "main door" and "lab",
        // while O'Brien stays one keyword.
        if (text[i] == '\'') {
            start = i + 1;
            end = text.find('\'', start);
            // An unclosed quote runs to the end of the text.
            if (end == std::string_view::npos)
                end = text.size();
            // Steps past the closing quote. For an unclosed one this is size + 1, which still ends
            // the loop.
            i = end + 1;
        } else {
            end = start;
            while (end < text.size() && !is_blank(text[end]))
                ++end;
            i = end;
        }
        if (end > start)
            keywords.emplace_back(text.substr(start, end - start));
    }
    return keywords;
}

bool db_keyword_within_column(std::string_view keyword) {
    return !keyword.empty() && keyword.find_first_of(" %_") == std::string_view::npos;
}

DbBuiltQuery db_build_search(const DbQueryParts &parts, std::string_view searchstring) {
    DbBuiltQuery query;
    try {
        build_filtered(db_select_list(parts), parts, searchstring, query);
        query.sql += " ";
        query.sql += parts.group_by;
    } catch (const std::bad_alloc &) {
        log_no_memory();
        // The empty query is the sign of failure that db_prepare looks for.
        return {};
    }
    return query;
}

DbPage db_build_page(const DbQueryParts &parts, const PageRequest &request, DbBuiltQuery &count, DbBuiltQuery &page) {
    try {
        return build_page(parts, request, count, page);
    } catch (const std::bad_alloc &) {
        log_no_memory();
        return DbPage::failed;
    }
}

namespace {

DbPage check_page(const DbQueryParts &parts, const PageRequest &request, std::int64_t &offset, std::string &order) {
    if (request.page_number < 1 || request.items_per_page < 1) {
        tul_log_warning("DB", "Page %lld with %lld items per page is not valid\n",
                        static_cast<long long>(request.page_number), static_cast<long long>(request.items_per_page));
        return DbPage::invalid_page;
    }
    offset = 0;
    if (__builtin_mul_overflow(request.items_per_page, request.page_number - 1, &offset)) {
        tul_log_warning("DB", "Page %lld is out of range\n", static_cast<long long>(request.page_number));
        return DbPage::invalid_page;
    }
    order.clear();
    for (std::size_t i = 0; i < request.sort_rules.size(); ++i) {
        const SortRule &rule = request.sort_rules[i];
        const int number = static_cast<int>(i + 1);
        if (rule.sort_order < 0 || rule.sort_order > 2) {
            tul_log_warning("DB", "Sort order %d in rule %d is not valid\n", rule.sort_order, number);
            return DbPage::invalid_sort;
        }
        const char *column = sort_column(parts, rule.column);
        if (!column) {
            tul_log_warning("DB", "Sort column in rule %d is not valid\n", number);
            return DbPage::invalid_sort;
        }
        if (rule.sort_order == 0)
            continue;
        if (!order.empty())
            order += ",";
        // The collation belongs to each sort term: names sort without regard
        // to case, and numbers are not affected by it.
        order += column;
        order += rule.sort_order == 1 ? " COLLATE NOCASE DESC" : " COLLATE NOCASE ASC";
    }
    return DbPage::ok;
}

DbPage build_page(const DbQueryParts &parts, const PageRequest &request, DbBuiltQuery &count, DbBuiltQuery &page) {
    std::int64_t offset = 0;
    std::string order;
    DbPage checked = check_page(parts, request, offset, order);
    if (checked != DbPage::ok)
        return checked;
    DbBuiltQuery built_count, built_page;
    build_filtered(parts.count, parts, request.searchstring, built_count);
    built_count.sql += " ";
    build_filtered(db_select_list(parts), parts, request.searchstring, built_page);
    built_page.sql += " ";
    built_page.sql += parts.group_by;
    if (!order.empty())
        built_page.sql += " ORDER BY " + order;
    built_page.sql += " LIMIT " + std::to_string(request.items_per_page) + " OFFSET " + std::to_string(offset);
    count = std::move(built_count);
    page = std::move(built_page);
    return DbPage::ok;
}

// Ties keep the order of the grouped query: rows leave the grouping by id,
// and the sort keeps the order it received them in.
DbPage build_id_page(const DbQueryParts &parts, const DbIdPageParts &ids, const PageRequest &request,
                     DbBuiltQuery &count, DbBuiltQuery &page) {
    std::int64_t offset = 0;
    std::string order;
    DbPage checked = check_page(parts, request, offset, order);
    if (checked != DbPage::ok)
        return checked;
    std::vector<std::string> keywords = db_search_keywords(request.searchstring);
    DbBuiltQuery built_count, built_page;
    built_count.sql = "SELECT COUNT(*) ";
    built_count.sql += ids.from;
    append_id_filter(parts, ids, keywords, built_count);
    built_page.sql = "SELECT ";
    built_page.sql += ids.id_column;
    // Without keywords the count reads the table alone, cheaper than a
    // window over every row.
    built_page.sql += keywords.empty() ? " " : ", COUNT(*) OVER () ";
    built_page.sql += ids.from;
    append_id_filter(parts, ids, keywords, built_page);
    built_page.sql += " ORDER BY ";
    if (!order.empty())
        built_page.sql += order + ",";
    built_page.sql += ids.id_column;
    built_page.sql += " LIMIT " + std::to_string(request.items_per_page) + " OFFSET " + std::to_string(offset);
    count = std::move(built_count);
    page = std::move(built_page);
    return DbPage::ok;
}

} // namespace

DbPage db_build_id_page(const DbQueryParts &parts, const DbIdPageParts &ids, const PageRequest &request,
                        DbBuiltQuery &count, DbBuiltQuery &page) {
    try {
        return build_id_page(parts, ids, request, count, page);
    } catch (const std::bad_alloc &) {
        log_no_memory();
        return DbPage::failed;
    }
}

DbPage db_run_id_page(const DbQueryParts &parts, const DbIdPageParts &ids, const PageRequest &request,
                      std::vector<std::int64_t> &page_ids, std::int64_t &page_count) {
    DbBuiltQuery count, page;
    DbPage built = db_build_id_page(parts, ids, request, count, page);
    if (built != DbPage::ok)
        return built;
    const bool counted = !db_search_keywords(request.searchstring).empty();
    std::int64_t rows = 0;
    page_ids.clear();
    DbStatement statement;
    if (!db_prepare(page, statement) || !statement.read([&](mdbp_row *row) {
            try {
                page_ids.push_back(mdbp_sql_column_uid(row, 0));
            } catch (const std::bad_alloc &) {
                log_no_memory();
                return false;
            }
            if (counted)
                rows = mdbp_sql_column_int64(row, 1);
            return true;
        }))
        return DbPage::failed;
    // A page past the end carries no count beside it.
    if ((!counted || page_ids.empty()) && !db_run_count(count, rows))
        return DbPage::failed;
    page_count = db_page_count(rows, request.items_per_page);
    return DbPage::ok;
}

std::int64_t db_page_count(std::int64_t count, std::int64_t items_per_page) {
    if (items_per_page < 1 || count <= 0)
        return 0;
    // 41 rows at 20 per page give 2 + 1 = 3 pages, 40 rows give 2.
    return count / items_per_page + (count % items_per_page ? 1 : 0);
}

bool db_prepare(const DbBuiltQuery &query, DbStatement &statement) {
    // An empty text is what a builder without memory left behind.
    if (query.sql.empty())
        return false;
    if (!statement.prepare(query.sql.c_str()))
        return false;
    for (std::size_t i = 0; i < query.binds.size(); ++i)
        statement.bind_text(static_cast<int>(i + 1), query.binds[i]);
    return statement.ok();
}

bool db_run_count(const DbBuiltQuery &query, std::int64_t &count) {
    DbStatement statement;
    if (!db_prepare(query, statement))
        return false;
    count = 0;
    return statement.read([&count](mdbp_row *row) {
        // Column 0 is the count; the search text follows it in the same row.
        count = mdbp_sql_column_int64(row, 0);
        return true;
    });
}

DbPage db_run_page(const DbQueryParts &parts, const PageRequest &request, const DbRowFn &on_row,
                   std::int64_t &page_count) {
    DbBuiltQuery count, page;
    DbPage built = db_build_page(parts, request, count, page);
    if (built != DbPage::ok)
        return built;
    std::int64_t rows = 0;
    if (!db_run_count(count, rows))
        return DbPage::failed;
    // Set before the page query runs, so it may have changed even when the result is failed. A
    // page past the last one is no error: it is ok with no rows.
    page_count = db_page_count(rows, request.items_per_page);
    DbStatement statement;
    if (!db_prepare(page, statement) || !statement.read(on_row))
        return DbPage::failed;
    return DbPage::ok;
}
