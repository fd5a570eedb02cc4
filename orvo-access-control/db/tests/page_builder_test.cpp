// The search and page builder: exact query texts and binds for given
// inputs, and refusal of everything that must not reach the query text.
#include "page_builder.h"
#include "zone_db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// A two-table entity small enough to read its queries in full.
const DbQueryParts kParts{
    {{"t.id"}, {"t.name"}, {"COUNT(x.id)", "n"}, {"t.a + t.b"}},
    "FROM t LEFT JOIN x ON x.t = t.id",
    "GROUP BY t.id",
    "SELECT COUNT(DISTINCT t.id)",
    "t.name x.code",
};

// The tests compare whole query texts, so the two blanks before AS are part of the expected
// result. The parts' last member, "t.name x.code", becomes the searchstring expression. IFNULL
// matters because the LEFT JOIN gives NULL for a t without an x, and one NULL operand of || would
// turn the whole text into NULL, which no LIKE matches.
constexpr const char *kSelect = "SELECT t.id, t.name, COUNT(x.id) AS n, t.a + t.b, "
                                "(IFNULL(t.name,'') || ' ' || IFNULL(x.code,''))  AS searchstring "
                                "FROM t LEFT JOIN x ON x.t = t.id";
// The count keeps the searchstring column because its WHERE names it, but it has no GROUP BY: a t
// joined to three x rows appears three times, and COUNT(DISTINCT t.id) still counts it once.
constexpr const char *kCount = "SELECT COUNT(DISTINCT t.id), "
                               "(IFNULL(t.name,'') || ' ' || IFNULL(x.code,''))  AS searchstring "
                               "FROM t LEFT JOIN x ON x.t = t.id";

// Rules and search default to none, so a case names just what it is about. Nothing is checked
// here: page 0 or a negative size reaches the builder as given.
PageRequest request(std::int64_t page, std::int64_t items, std::vector<SortRule> rules = {}, std::string search = "") {
    PageRequest r;
    r.page_number = page;
    r.items_per_page = items;
    r.sort_rules = std::move(rules);
    r.searchstring = std::move(search);
    return r;
}

// White space separates keywords except inside quotes: 'big  door' keeps both its blanks. An empty
// phrase yields no keyword, a phrase left open runs to the end of the text, and the wildcards in
// 50%_off stay as typed.
TEST(SearchKeywords, SplitAtWhiteSpaceWithQuotedPhrases) {
    struct Case {
        const char *text;
        std::vector<std::string> keywords;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"door", {"door"}},
        {"a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"'big door' east", {"big door", "east"}},
        {"east  'big  door'", {"east", "big  door"}},
        {"'' x", {"x"}},
        {"'never closed phrase", {"never closed phrase"}},
        {"50%_off", {"50%_off"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(db_search_keywords(c.text), c.keywords) << '"' << c.text << '"';
}

TEST(SearchQuery, PhraseAndWordGiveTwoBoundLikeConditions) {
    // Two keywords come out, the phrase and the word, so the text gets two conditions joined by
    // AND and two binds in the same order. The percent signs around each belong to the bound
    // value, not to the query text.
    DbBuiltQuery q = db_build_search(kParts, "'big door' east");
    EXPECT_EQ(q.sql, std::string(kSelect) + " WHERE searchstring LIKE ?  AND searchstring LIKE ?  GROUP BY t.id");
    EXPECT_EQ(q.binds, (std::vector<std::string>{"%big door%", "%east%"}));
}

TEST(SearchQuery, EmptySearchHasNoWhereClause) {
    DbBuiltQuery q = db_build_search(kParts, "");
    EXPECT_EQ(q.sql, std::string(kSelect) + " GROUP BY t.id");
    EXPECT_TRUE(q.binds.empty());
}

// Order 2 sorts ascending, 1 descending, and 0 drops the rule. The short name is written out as
// t.name, the alias n stays as it is, and page 3 of 20 starts at (3 - 1) * 20 = 40.
TEST(PageQuery, SortRulesLimitAndOffset) {
    DbBuiltQuery count, page;
    ASSERT_EQ(
        db_build_page(kParts, request(3, 20, {{"name", 2}, {"n", 1}, {"t.id", 0}}, "'big door' east"), count, page),
        DbPage::ok);
    // The count ends after its conditions. With the page's GROUP BY it would return one row for
    // each t instead of a single total.
    EXPECT_EQ(count.sql, std::string(kCount) + " WHERE searchstring LIKE ?  AND searchstring LIKE ?  ");
    EXPECT_EQ(page.sql, std::string(kSelect) + " WHERE searchstring LIKE ?  AND searchstring LIKE ?  GROUP BY t.id"
                                               " ORDER BY t.name COLLATE NOCASE ASC,n COLLATE NOCASE DESC LIMIT 20 OFFSET 40");
    EXPECT_EQ(count.binds, (std::vector<std::string>{"%big door%", "%east%"}));
    EXPECT_EQ(page.binds, count.binds);
}

TEST(PageQuery, AllRulesUnsortedMeansNoOrderBy) {
    DbBuiltQuery count, page;
    ASSERT_EQ(db_build_page(kParts, request(1, 10, {{"t.id", 0}, {"name", 0}}), count, page), DbPage::ok);
    EXPECT_EQ(count.sql, std::string(kCount) + " ");
    EXPECT_EQ(page.sql, std::string(kSelect) + " GROUP BY t.id LIMIT 10 OFFSET 0");
}

TEST(PageQuery, OffsetBeyondThirtyTwoBits) {
    DbBuiltQuery count, page;
    // The offset is (2^32 - 1) * 1000 = 4294967295000, which a 32-bit product would cut short.
    ASSERT_EQ(db_build_page(kParts, request(std::int64_t(1) << 32, 1000), count, page), DbPage::ok);
    EXPECT_NE(page.sql.find(" LIMIT 1000 OFFSET 4294967295000"), std::string::npos) << page.sql;
}

TEST(PageQuery, RefusesBadPagesAndSortRules) {
    // For page big with 2 items the offset would be (big - 1) * 2, beyond the largest
    // std::int64_t, so the expected answer is invalid_page rather than a wrapped offset.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char *what;
        PageRequest request;
        DbPage expected;
    } cases[] = {
        {"page 0", request(0, 20), DbPage::invalid_page},
        {"negative page", request(-1, 20), DbPage::invalid_page},
        {"no items per page", request(1, 0), DbPage::invalid_page},
        {"negative items per page", request(1, -20), DbPage::invalid_page},
        {"offset overflows", request(big, 2), DbPage::invalid_page},
        {"order 3", request(1, 20, {{"name", 3}}), DbPage::invalid_sort},
        {"order -1", request(1, 20, {{"name", -1}}), DbPage::invalid_sort},
        {"injected column", request(1, 20, {{"name; DROP TABLE t", 1}}), DbPage::invalid_sort},
        {"column with order words", request(1, 20, {{"t.name DESC", 1}}), DbPage::invalid_sort},
        {"searchable but not selected", request(1, 20, {{"x.code", 1}}), DbPage::invalid_sort},
        {"other prefix", request(1, 20, {{"x.name", 1}}), DbPage::invalid_sort},
        {"unnamed expression", request(1, 20, {{"t.a + t.b", 1}}), DbPage::invalid_sort},
        {"empty column", request(1, 20, {{"", 1}}), DbPage::invalid_sort},
        {"unsorted but unknown", request(1, 20, {{"(SELECT 1)", 0}}), DbPage::invalid_sort},
        {"good rule then bad", request(1, 20, {{"name", 1}, {"secret", 2}}), DbPage::invalid_sort},
    };
    for (Case &c : cases) {
        // The marker text tells a refusal from a page that was written: in the last case the good
        // first rule must not leave a half-built query in page.
        DbBuiltQuery count{"untouched", {}}, page{"untouched", {}};
        EXPECT_EQ(db_build_page(kParts, c.request, count, page), c.expected) << c.what;
        EXPECT_EQ(page.sql, "untouched") << c.what;
    }
}

// Whatever the user types, the query text depends only on how many
// keywords there are; the text itself travels in the binds.
TEST(PageQuery, HostileSearchStringsOnlyReachTheBinds) {
    const char *hostile[] = {
        "%' OR 1=1 --",
        "'; DROP TABLE t; --",
        "\" OR \"\"=\"",
        "x') UNION SELECT passwd FROM user --",
        "?",
        "\\",
        "%",
        "_",
    };
    for (const char *text : hostile) {
        // The keywords are replaced one for one by a plain word. For "?" that gives one keyword,
        // the benign text " word" and the expected bind "%?%".
        std::vector<std::string> keywords = db_search_keywords(text);
        std::string benign;
        std::vector<std::string> expected_binds;
        for (const std::string &keyword : keywords) {
            benign += " word";
            expected_binds.push_back("%" + keyword + "%");
        }
        DbBuiltQuery count, page, reference_count, reference;
        ASSERT_EQ(db_build_page(kParts, request(1, 5, {{"t.name", 1}}, text), count, page), DbPage::ok) << text;
        ASSERT_EQ(db_build_page(kParts, request(1, 5, {{"t.name", 1}}, benign), reference_count, reference),
                  DbPage::ok);
        // Both requests have the same number of keywords, so a difference in the text would mean
        // that typed characters got into the SQL.
        EXPECT_EQ(page.sql, reference.sql) << text;
        EXPECT_EQ(count.sql, reference_count.sql) << text;
        EXPECT_EQ(page.binds, expected_binds) << text;
        EXPECT_EQ(db_build_search(kParts, text).sql, db_build_search(kParts, benign).sql) << text;
    }
}

// 45 rows at 20 give two full pages and one of 5, so 3; no rows give 0 pages. The rows with big
// rule out the usual (count + items - 1) / items, whose sum would overflow for big and big, where
// the answer is 1.
TEST(PageCount, RoundsUpWithoutOverflow) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t count, items, pages;
    } cases[] = {{0, 20, 0}, {1, 20, 1}, {40, 20, 2}, {45, 20, 3}, {1, 1, 1}, {big, big, 1}, {big, 1, big}};
    for (const Case &c : cases)
        EXPECT_EQ(db_page_count(c.count, c.items), c.pages) << c.count << "/" << c.items;
}

// The zone's sort whitelist: its selected columns with or without prefix,
// and its named population.
TEST(PageQuery, ZoneSortColumns) {
    for (const char *column : {"id", "zone.id", "name", "zone.name", "max_users", "population", "population_offset",
                               "zone.population_offset"}) {
        DbBuiltQuery count, page;
        EXPECT_EQ(db_build_page(db_zone_query_parts(), request(1, 5, {{column, 2}}), count, page), DbPage::ok)
            << column;
    }
    // 1 would be a column position in SQL's ORDER BY and searchstring is a column of the built
    // query, yet both are refused because neither is among the zone's sortable names.
    for (const char *column : {"user.name", "cur_position", "searchstring", "zone.*", "1"}) {
        DbBuiltQuery count, page;
        EXPECT_EQ(db_build_page(db_zone_query_parts(), request(1, 5, {{column, 2}}), count, page), DbPage::invalid_sort)
            << column;
    }
}

} // namespace
