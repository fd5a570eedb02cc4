// The paged and filtered event log query, built from a page rules object.
#include "log_query.hpp"

#include <libtul/json_access.hpp>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace mdbp {

namespace {

// The same six columns that row_sql selects. Names are compared whole and with case, so "Time" is
// refused.
constexpr std::array<std::string_view, 6> kSortColumns = {"time", "id", "level", "origin", "type", "data"};

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// Only a JSON integer passes; "5" and 5.0 are refused instead of converted. A missing key yields a
// null value, which fails the same type check.
bool get_int64(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = member(object, key);
    if (!json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

// Takes the value itself and not a key, so that array elements can be checked with it too.
bool get_int32(json_object *value, std::int32_t &out) {
    if (!json_object_is_type(value, json_type_int))
        return false;
    // Read at full width first, because json_object_get_int would clamp a number that is too large
    // instead of reporting it.
    std::int64_t wide = json_object_get_int64(value);
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

std::string format(const char *pattern, auto... values) {
    char buffer[96];
    int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
    if (n <= 0)
        return std::string();
    if (static_cast<std::size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(n));
    std::string longer(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(longer.data(), longer.size(), pattern, values...);
    longer.resize(static_cast<std::size_t>(n));
    return longer;
}

// "(level = 1 OR level = 2 ) " for a non-empty list; false for a list
// that is not all 32-bit integers.
bool value_group(json_object *list, const char *column, std::string &out) {
    if (!json_object_is_type(list, json_type_array))
        return false;
    std::size_t size = json_object_array_length(list);
    out.clear();
    for (std::size_t i = 0; i < size; ++i) {
        std::int32_t value = 0;
        if (!get_int32(json_object_array_get_idx(list, i), value))
            return false;
        if (i)
            out += "OR ";
        out += format("%s = %" PRId32 " ", column, value);
    }
    // The parentheses are needed because AND binds tighter than OR. An empty list leaves out
    // empty, which means no restriction.
    if (size)
        out = "(" + out + ") ";
    return true;
}

bool sort_clause(json_object *rules, std::string &out) {
    if (!json_object_is_type(rules, json_type_array))
        return false;
    std::size_t size = json_object_array_length(rules);
    out.clear();
    for (std::size_t i = 0; i < size; ++i) {
        json_object *rule = json_object_array_get_idx(rules, i);
        json_object *column = member(rule, "column");
        std::int32_t order = 0;
        if (!json_object_is_type(column, json_type_string) || !get_int32(member(rule, "sort_order"), order) ||
            order < 0 || order > 2)
            return false;
        // Only known column names reach the SQL text.
        std::string_view name(json_object_get_string(column),
                              static_cast<std::size_t>(json_object_get_string_len(column)));
        bool known = false;
        for (std::string_view candidate : kSortColumns)
            known = known || candidate == name;
        if (!known)
            return false;
        out += i ? "," : "ORDER BY ";
        out += name;
        // The entry's text sorts without regard to case, like the names of
        // the entity pages; the numeric columns keep their binary order so
        // the primary key still serves a sort by time on a large log.
        if (name == "data")
            out += " COLLATE NOCASE";
        out += order == 1 ? " DESC" : order == 2 ? " ASC" : "";
    }
    return true;
}

// The words are views into text, which must outlive them. Runs of blanks yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t begin = text.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(" \t", begin);
        if (end == std::string_view::npos)
            end = text.size();
        words.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// "a AND b AND c"
std::string joined(const std::vector<std::string> &parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            text += "AND ";
        text += parts[i];
    }
    return text;
}

} // namespace

// The word a_b becomes %a\_b%.
std::string contains_pattern(std::string_view word) {
    std::string pattern = "%";
    for (char c : word) {
        // A search word is literal text: its own % and _ are no wildcards.
        if (c == '%' || c == '_' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string search_phrase(std::string_view word) {
    std::string phrase = "\"";
    for (char c : word) {
        // Lowered as the index holds the text: ASCII only, as LIKE folds it.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '"')
            phrase.push_back('"');
        phrase.push_back(c);
    }
    phrase.push_back('"');
    return phrase;
}

std::int64_t page_count(std::int64_t count, std::int64_t items_per_page) {
    if (count <= 0 || items_per_page <= 0)
        return 0;
    // Adding the remainder's page separately avoids the overflow that rounding up by addition
    // could cause: 21 entries at 10 a page give 2 + 1 = 3.
    return count / items_per_page + (count % items_per_page ? 1 : 0);
}

std::optional<PageQuery> build_page_query(json_object *rules, LogIndexes indexes) {
    if (!json_object_is_type(rules, json_type_object))
        return std::nullopt;
    std::int64_t start = 0, stop = 0;
    std::int32_t page_number = 0, items_per_page = 0;
    json_object *search = member(rules, "searchstring");
    std::string levels, origins, types, order;
    if (!get_int64(rules, "start", start) || !get_int64(rules, "stop", stop) ||
        !value_group(member(rules, "levels"), "level", levels) ||
        !value_group(member(rules, "origins"), "origin", origins) ||
        !value_group(member(rules, "types"), "type", types) || !get_int32(member(rules, "page_number"), page_number) ||
        !get_int32(member(rules, "items_per_page"), items_per_page) ||
        !sort_clause(member(rules, "sort_rules"), order) || !json_object_is_type(search, json_type_string))
        return std::nullopt;
    // A page size below 1 has no page count, and pages are counted from 1.
    if (items_per_page < 1 || page_number < 1)
        return std::nullopt;

    PageQuery query;
    query.items_per_page = items_per_page;
    const std::int64_t start_ms = tul::seconds_to_ms_saturating(start), stop_ms = tul::seconds_to_ms_saturating(stop);
    std::vector<std::string> parts, groups, matches;
    for (std::string *group : {&levels, &origins, &types})
        if (!group->empty())
            groups.push_back(std::move(*group));
    parts = groups;
    parts.push_back(format("(time BETWEEN %" PRId64 " AND %" PRId64 ") ", start_ms, stop_ms));
    bool all_indexed = true;
    std::vector<std::string> text_parts = parts, tail_likes;
    for (std::string_view word : split_words(json_object_get_string(search))) {
        query.walk_patterns.push_back(contains_pattern(word));
        const std::string like = "data LIKE ?" + std::to_string(query.walk_patterns.size()) + " ESCAPE '\\' ";
        text_parts.push_back(like);
        // The index knows runs of three characters; a shorter word is
        // looked for in the text itself.
        if (indexes.search && character_count(word) >= kIndexedWordCharacters) {
            query.patterns.push_back(search_phrase(word));
            const std::string phrase = "?" + std::to_string(query.patterns.size());
            query.patterns.push_back(contains_pattern(word));
            const std::string tail_like = "data LIKE ?" + std::to_string(query.patterns.size()) + " ESCAPE '\\' ";
            // The index covers the entries up to a rowid; the newer ones
            // are searched by their text. "+rowid": the matches are
            // gathered once and the entries walked in page order, not
            // looked up one by one and sorted.
            parts.push_back("(+rowid IN (SELECT rowid FROM log_fts WHERE log_fts MATCH " + phrase +
                            ") OR (rowid > (SELECT upto FROM log_fts_state) AND " + tail_like + ")) ");
            matches.push_back("log_fts MATCH " + phrase + " ");
            tail_likes.push_back(tail_like);
        } else {
            query.patterns.push_back(contains_pattern(word));
            parts.push_back("data LIKE ?" + std::to_string(query.patterns.size()) + " ESCAPE '\\' ");
            all_indexed = false;
        }
    }
    const std::string filter = joined(parts);

    query.count_sql = "SELECT COUNT(*) FROM log WHERE " + filter;
    // A time window that holds every entry filters nothing; then the
    // entries need not be read to be counted: the counts kept per level,
    // origin and type give it without a search word, the search index
    // alone with one (as long as nothing else filters). Both are read in
    // the same statement, so from the same state of the file.
    std::string counted;
    if (matches.empty() && query.patterns.empty() && indexes.counts)
        counted = "SELECT COALESCE(SUM(entries), 0) FROM log_entry_count" +
                  (groups.empty() ? std::string() : " WHERE " + joined(groups));
    else if (!matches.empty() && all_indexed && groups.empty())
        counted = "SELECT (SELECT COUNT(*) FROM log_fts WHERE " + joined(matches) +
                  ") + (SELECT COUNT(*) FROM log WHERE rowid > (SELECT upto FROM log_fts_state) AND " +
                  joined(tail_likes) + ")";
    if (!counted.empty())
        query.count_sql = "SELECT CASE WHEN (SELECT MIN(time) FROM log) >= " + std::to_string(start_ms) +
                          " AND (SELECT MAX(time) FROM log) <= " + std::to_string(stop_ms) + " THEN (" + counted +
                          ") ELSE (" + query.count_sql + ") END";
    query.row_sql = "SELECT time, id, level, origin, type, data FROM log WHERE " + filter + order;
    std::int64_t offset = (static_cast<std::int64_t>(page_number) - 1) * items_per_page;
    const std::string limit = format(" LIMIT %" PRId32 " OFFSET %" PRId64, items_per_page, offset);
    query.row_sql += limit;
    query.rows_needed = offset + items_per_page;
    // In time order the entries are walked along the primary key, and the
    // walk stops at the end of the page: where matches are dense, testing
    // the text of the entries on the way costs less than gathering every
    // match from the index first.
    if (!matches.empty() && indexes.counts &&
        (order == "ORDER BY time DESC" || order == "ORDER BY time ASC" || order == "ORDER BY time")) {
        query.walk_sql =
            "SELECT time, id, level, origin, type, data FROM log WHERE " + joined(text_parts) + order + limit;
        query.total_sql = "SELECT COALESCE(SUM(entries), 0) FROM log_entry_count" +
                          (groups.empty() ? std::string() : " WHERE " + joined(groups));
    }
    return query;
}

} // namespace mdbp
