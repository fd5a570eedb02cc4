#pragma once

// The paged and filtered log query, built from a page rules object.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mdbp {

struct PageQuery {
    std::string count_sql; // one row: the number of matching entries
    std::string row_sql;   // the entries of the page, in order
    // Bound as text to ?1, ?2... of both queries.
    std::vector<std::string> patterns;
    std::int64_t items_per_page = 1;
    // The same page by the text alone, in an order that walks the primary
    // key and stops at the page's end, with its own patterns; and the
    // number of entries that walk may have to pass over (an upper bound).
    // Empty where the index is the only sensible way.
    std::string walk_sql, total_sql;
    std::vector<std::string> walk_patterns;
    std::int64_t rows_needed = 0; // entries up to the end of the page
};

// The walk is taken when it should pass over at most this many entries.
inline constexpr std::int64_t kMaxWalkedEntries = 10000;

// What the daemon keeps in the log file beside the entries, for the page
// query: the search index log_fts (trigrams of the lowered text) of the
// entries up to the rowid in log_fts_state, used for words of at least
// kIndexedWordCharacters, and log_entry_count, the number of entries per
// level, origin and type. The answer is the same either way.
struct LogIndexes {
    bool search = false;
    bool counts = false;
};

// Empty when the rules are not a complete, well-typed page rules object.
std::optional<PageQuery> build_page_query(json_object *rules, LogIndexes indexes = {});

// The shortest word the index can find.
inline constexpr std::size_t kIndexedWordCharacters = 3;

// A full-text phrase for the index: the word ASCII-lowered and quoted.
std::string search_phrase(std::string_view word);

// Characters (not bytes) of UTF-8 text.
std::size_t character_count(std::string_view text);

// A LIKE pattern (with '\' as escape) matching any text that contains word.
std::string contains_pattern(std::string_view word);

// Number of pages of count entries.
std::int64_t page_count(std::int64_t count, std::int64_t items_per_page);

} // namespace mdbp
