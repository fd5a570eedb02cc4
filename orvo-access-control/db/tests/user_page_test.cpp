// The user and group pages chosen by id first, and the badge page matched
// column by column, answer what the search text over the joins answers:
// the same rows in the same order, ties included, and the same count, on a
// few thousand generated users whose texts carry case, accents, quotes and
// the LIKE wildcards.
#include "badge_db.h"
#include "db_test_support.hpp"
#include "group_db.h"
#include "page_builder.h"
#include "statement.h"
#include "user_db.h"

#include <libmdbp/sql.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvo_test::AccessDbTest;

constexpr int kUsers = 2500;

// The lengths of these tables are repeated as numbers in SetUp: pick(14) for first names, pick(11)
// for last names, and 7 for companies, zones and groups. A change of length here has to be matched
// there, or entries go unused or an index runs past the end. Variants in case alone, such as Ann,
// ANN and ann, make ties under a case-free sort.
const char *const kFirst[] = {"Ann", "ANN", "ann", "Éva", "éva", "Zoë", "O'Brien", "100%", "a_b", "Bob", "Łukasz",
                              "", "Ann Marie", "x%y"};
const char *const kLast[] = {"Smith", "smith", "SMITH", "Müller", "muller", "d'Arc", "50% off", "snake_case",
                             "Jones", "Øst", "Ng"};
const char *const kCompany[] = {"", "Acme", "ACME", "Acme_Lab", "Ümlaut & Co", "'quoted'", "Lab"};
const char *const kZone[] = {"Lab", "Lobby", "Gate 1", "Gate_2", "Zone 100%", "Hall 'B'", "Été"};
const char *const kGroup[] = {"Staff", "staff", "Lab staff", "Night_watch", "Visitors 10%", "Ops 'core'",
                              "Ann Smith club"};

// The page through the grouped join the user page used to run.
struct Answer {
    // Ids in page order, so comparing two answers also compares the order of their rows.
    std::vector<std::int64_t> ids;
    std::int64_t count = -1;
};

// The reference answer for users: builds, counts and reads the grouped query, taking the id from
// the first selected column. If a step fails, the partly filled answer is dropped for an empty one
// with count -1.
Answer grouped_page(const PageRequest &request) {
    Answer answer;
    DbBuiltQuery count, page;
    if (db_build_page(db_user_query_parts(), request, count, page) != DbPage::ok ||
        !db_run_count(count, answer.count))
        return {};
    DbStatement statement;
    if (!db_prepare(page, statement) || !statement.read([&](mdbp_row *row) {
            answer.ids.push_back(mdbp_sql_column_uid(row, 0));
            return true;
        }))
        return {};
    return answer;
}

// The page of any entity through its grouped (or plain) query, here with
// the search text over every joined row.
Answer text_page(DbQueryParts parts, const PageRequest &request) {
    // The parts are taken by value, so switching off the match by column here leaves the entity's
    // own parts unchanged for the served page that is compared with this one.
    parts.match_by_column = false;
    Answer answer;
    DbBuiltQuery count, page;
    if (db_build_page(parts, request, count, page) != DbPage::ok || !db_run_count(count, answer.count))
        return {};
    DbStatement statement;
    if (!db_prepare(page, statement) || !statement.read([&](mdbp_row *row) {
            answer.ids.push_back(mdbp_sql_column_uid(row, 0));
            return true;
        }))
        return {};
    return answer;
}

// A page of records as the entity serves it; the count from a page of one.
template <typename Record>
Answer served_page(DbPage (*serve)(const PageRequest &, const DbSink<Record> &, std::int64_t &),
                   const PageRequest &request) {
    Answer answer;
    std::vector<Record> rows;
    std::int64_t pages = -1;
    if (serve(request, db_collect(rows), pages) != DbPage::ok)
        return {};
    for (const Record &row : rows)
        answer.ids.push_back(row.id);
    // With one row per page the number of pages equals the number of rows, which recovers the
    // exact count from a function that reports pages: 45 rows are 3 pages at 20 per page and 45 at
    // 1. Search and sort rules stay those of the request.
    PageRequest one = request;
    one.page_number = 1;
    one.items_per_page = 1;
    std::vector<Record> ignored;
    if (serve(one, db_collect(ignored), answer.count) != DbPage::ok)
        return {};
    return answer;
}

// The user page as it runs now; the count from a page of one per page.
Answer id_first_page(const PageRequest &request) { return served_page<UserRecord>(db_user_page, request); }

class UserPage : public AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // asked for here before rows are written.
        if (HasFatalFailure())
            return;
        // The fixed seed repeats the same rows from run to run. All picks and the shuffle draw on
        // this one generator, so adding, removing or reordering a pick changes the rows generated
        // after it, and with them what the searches find.
        std::mt19937 random(17);
        // Gives 0 to n - 1, an index into a table of n entries; n must be above 0.
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        DbTransaction places;
        for (int z = 0; z < 7; ++z)
            places.add("INSERT INTO zone (id, name) VALUES (?, ?)").bind_uid(1, 500 + z).bind_text(2, kZone[z]);
        for (int g = 0; g < 7; ++g)
            places.add("INSERT INTO grp (id, name) VALUES (?, ?)").bind_uid(1, 900 + g).bind_text(2, kGroup[g]);
        // Groups beyond those with members, some with zones and schedules,
        // so that the group page has combinations of every join to match.
        const char *const kSchedule[] = {"Night", "night shift", "Ann's hours", "100% open", "week_end"};
        for (int h = 0; h < 5; ++h)
            places.add("INSERT INTO schedule (id, name) VALUES (?, ?)").bind_uid(1, 800 + h).bind_text(2, kSchedule[h]);
        // Two in three of these groups repeat a name from the table unchanged: group 7 is "Staff"
        // again, while group 9 becomes "Lab staff 9". The repeats make ties when groups are sorted
        // by name.
        for (int g = 7; g < 40; ++g)
            places.add("INSERT INTO grp (id, name, apb_type, max_members) VALUES (?, ?, ?, ?)")
                .bind_uid(1, 900 + g)
                .bind_text(2, std::string(kGroup[g % 7]) + (g % 3 ? "" : " " + std::to_string(g)))
                .bind_int(3, g % 3)
                .bind_int(4, g % 4 ? 100 : 5);
        for (int g = 0; g < 40; ++g) {
            // Gives 0, 1 or 2 zones; g + 1 and g + 2 differ modulo 7, so a group never gets the
            // same zone twice.
            for (int z = g % 3; z > 0; --z)
                places.add("INSERT INTO grp_zone (grp, zone) VALUES (?, ?)").bind_uid(1, 900 + g).bind_uid(2, 500 + (g + z) % 7);
            // Runs for h = 3 and 2, for 2 alone, or not at all. It can hit one schedule twice: for
            // g = 15 both 45 % 5 and 30 % 5 are 0, a repeat that OR IGNORE lets pass.
            for (int h = g % 4; h > 1; --h)
                places.add("INSERT OR IGNORE INTO grp_schedule (grp, schedule, allowed) VALUES (?, ?, 1)")
                    .bind_uid(1, 900 + g)
                    .bind_uid(2, 800 + (g * h) % 5);
        }
        ASSERT_TRUE(places.run());
        // Ids not in the order the rows are written, so that id order is not
        // insertion order.
        std::vector<std::int64_t> ids;
        for (int i = 0; i < kUsers; ++i)
            ids.push_back(10000 + i * 7);
        std::shuffle(ids.begin(), ids.end(), random);
        std::int64_t badge_id = 1000000;
        // Ten transactions of 250 users, each user written ahead of the badges and memberships
        // that refer to it.
        for (int from = 0; from < kUsers; from += 250) {
            DbTransaction users;
            for (int i = from; i < from + 250 && i < kUsers; ++i) {
                std::int64_t id = ids[static_cast<std::size_t>(i)];
                // About one in three is empty and stored as NULL by bind_text_or_null below, so
                // sorts by pin meet NULLs. The others run from 1000 to 3499 without repeats.
                std::string pin = pick(3) == 0 ? "" : std::to_string(1000 + i);
                std::string notes = pick(4) == 0 ? "" : std::string("note ") + kLast[pick(11)];
                // The positions follow the column list, so a new column needs its place in both.
                // Title, apb_attempts and last_move take just four, three and five values, which
                // leaves long ties among 2500 users where the compared pages must still agree.
                users
                    .add("INSERT INTO user (id, title, firstname, lastname, company, notes, pin, telno, email, "
                         "cur_position, apb_attempts, last_move, temp_start, temp_stop, passwd) "
                         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
                    .bind_uid(1, id)
                    .bind_int(2, pick(4) - 1)
                    .bind_text(3, kFirst[pick(14)])
                    .bind_text(4, kLast[pick(11)])
                    .bind_text(5, kCompany[pick(7)])
                    .bind_text(6, notes)
                    .bind_text_or_null(7, pin)
                    .bind_text(8, pick(2) ? "" : "+41 " + std::to_string(pick(50)))
                    .bind_text(9, pick(2) ? "" : std::string(kFirst[pick(14)]) + "@Example.org")
                    .bind_uid(10, pick(8) == 0 ? 0 : 500 + pick(7))
                    .bind_int(11, pick(3))
                    .bind_int64(12, pick(5) * 1000)
                    .bind_int64(13, pick(2) ? -1 : pick(3) * 86400)
                    .bind_int64(14, pick(2) ? -1 : pick(3) * 86400 + 1)
                    .bind_text(15, pick(10) == 0 ? "hash" : "");
                // Gives 0 to 3 badges. badge_id goes up with each badge across all users, and at
                // most 7500 badges stay below the modulo of 100000, so the numbers in the codes do
                // not repeat.
                for (int b = pick(4); b > 0; --b, ++badge_id)
                    users.add("INSERT INTO badge (id, code, active, user) VALUES (?, ?, 1, ?)")
                        .bind_uid(1, badge_id)
                        .bind_text(2, (pick(2) ? "BX-" : "bx_") + std::to_string(badge_id % 100000))
                        .bind_uid(3, id);
                // Up to three different groups, counted on from a random first one with
                // wrap-around: first = 5 and g = 3 give groups 901, 900 and 906.
                for (int g = pick(4), first = pick(7); g > 0; --g)
                    users.add("INSERT OR IGNORE INTO grp_user (grp, user) VALUES (?, ?)")
                        .bind_uid(1, 900 + (first + g) % 7)
                        .bind_uid(2, id);
            }
            ASSERT_TRUE(users.run()) << log_text();
        }
        ASSERT_EQ(number("SELECT COUNT(*) FROM user"), kUsers);
        // More badges than users means that some users have several, and likewise for memberships
        // below, so the joins do yield repeated rows for one user.
        ASSERT_GT(number("SELECT COUNT(*) FROM badge"), kUsers);
        ASSERT_GT(number("SELECT COUNT(*) FROM grp_user"), kUsers);
    }
};

const char *const kSearches[] = {
    "",          "ann",        "ANN smith", "Éva",     "éva",      "'ann smi'", "'ann marie smith'", "_",
    "%",         "100%",       "a_b",       "o'brien", "'d'arc",   "lab",       "'lab staff lab'",   "'b' bx",
    "staff 'gate 1'", "bx_1",  "'hall 'b'", "ümlaut",  "zoë gate", "  ",        "example.org night_watch",
    "'smith acme'", "1%", "'h s'", "staff night_watch", "visitors ops", "'staff lab' 'b'",
};

// Keywords that stay inside one column, each found in one kind of column
// only (badge code, group, zone, schedule, e-mail, telephone, PIN, notes), in
// any case, alone and with others that must share one combination.
const char *const kColumnSearches[] = {
    "bx", "BX-10", "core", "VISITORS", "lobby", "gate", "@example", "+41", "1004", "note", "acme", "ümlaut", "ÉVA",
    "zoë", "o'brien", "ann 'smi'", "staff bx-1", "visitors lobby", "core bx", "staff visitors", "ann ann",
    "smith staff gate", "lab lab", "ops core 'b'", "ann_", "ann%", "Éte", "Été", "shift", "HOURS", "open staff",
    "org",
};

// Starts with no rule, an order of 0 and two mixed sets, then adds each selected column in both
// directions, so a column added to the user's select list is tested without a change here.
std::vector<std::vector<SortRule>> sort_rules() {
    std::vector<std::vector<SortRule>> rules{{}, {{"lastname", 0}}, {{"lastname", 2}, {"user.firstname", 1}},
                                            {{"title", 1}, {"company", 2}, {"pin", 2}}};
    for (const DbSelectItem &item : db_user_query_parts().select)
        for (int order : {1, 2})
            rules.push_back({{item.expression, order}});
    return rules;
}

// Reads like "search [ann] page 3 of 17 sorted by lastname/2", where 17 is the page size and not
// the number of pages.
std::string describe(const PageRequest &request) {
    std::string text = "search [" + request.searchstring + "] page " + std::to_string(request.page_number) + " of " +
                       std::to_string(request.items_per_page) + " sorted by";
    for (const SortRule &rule : request.sort_rules)
        text += " " + rule.column + "/" + std::to_string(rule.sort_order);
    return text;
}

// The count of the grouped page.
std::int64_t expect_same(const PageRequest &request) {
    Answer grouped = grouped_page(request);
    Answer by_id = id_first_page(request);
    // Catches the case in which both sides failed: each would then be the empty answer with count
    // -1, and the two comparisons below would pass.
    EXPECT_GE(grouped.count, 0) << describe(request);
    EXPECT_EQ(by_id.count, grouped.count) << describe(request);
    EXPECT_EQ(by_id.ids, grouped.ids) << describe(request);
    return grouped.count;
}

PageRequest request(const std::string &search, const std::vector<SortRule> &rules, std::int64_t number,
                    std::int64_t items) {
    PageRequest r;
    r.searchstring = search;
    r.sort_rules = rules;
    r.page_number = number;
    r.items_per_page = items;
    return r;
}

TEST_F(UserPage, EverySearchAnswersTheGroupedPage) {
    int some = 0; // searches that find some users but not all
    for (const char *search : kSearches)
        for (const auto &rules : {std::vector<SortRule>{}, std::vector<SortRule>{{"lastname", 2}},
                                  std::vector<SortRule>{{"title", 1}, {"company", 2}}})
            for (auto [number, items] : {std::pair<std::int64_t, std::int64_t>{1, 20}, {3, 17}, {1, kUsers}}) {
                // The pages are the first 20, a later one that starts at offset 34, and one that
                // holds all users, so a wrong order shows wherever it occurs.
                std::int64_t count = expect_same(request(search, rules, number, items));
                // EXPECT does not stop a test, so this return ends it at the first request that
                // differs instead of running through the remaining combinations.
                if (HasFailure())
                    return;
                some += count > 0 && count < kUsers;
            }
    // A search that finds a part of the users adds 3 sorts * 3 pages = 9, so more than 15 searches
    // have to do so. Searches that found nothing would agree without proving much.
    EXPECT_GT(some, 3 * 3 * 15) << "the generated rows must give the searches something to find";
}

TEST_F(UserPage, KeywordsWithinAColumnAnswerTheGroupedPage) {
    int some = 0;
    for (const char *search : kColumnSearches)
        for (const auto &rules : {std::vector<SortRule>{}, std::vector<SortRule>{{"lastname", 2}}})
            for (auto [number, items] : {std::pair<std::int64_t, std::int64_t>{1, 20}, {3, 17}, {1, kUsers}}) {
                std::int64_t count = expect_same(request(search, rules, number, items));
                if (HasFailure())
                    return;
                some += count > 0 && count < kUsers;
            }
    // Here 2 sorts * 3 pages make 6 for a search, so more than 20 searches must find a part of the
    // users.
    EXPECT_GT(some, 2 * 3 * 20) << "the generated rows must give the searches something to find";
}

TEST_F(UserPage, EverySortAnswersTheGroupedPage) {
    for (const auto &rules : sort_rules())
        for (const char *search : {"", "ann", "'lab staff'"})
            for (auto [number, items] :
                 {std::pair<std::int64_t, std::int64_t>{1, 25}, {9, 31}, {1, kUsers}, {kUsers, 1}, {400, 10}}) {
                // Without a search, page kUsers at 1 per page is the single last row, and page 400
                // at 10 starts at 3990, past the 2500 users, where both sides must give no rows
                // but the full count.
                expect_same(request(search, rules, number, items));
                if (HasFailure())
                    return;
            }
}

// The badge page (one user a badge: every row is one combination) and the
// group page (members, zones and schedules joined) against the search text:
// every search with two sorts, a few searches with every sort.
class EntityPage : public UserPage, public ::testing::WithParamInterface<const char *> {};

TEST_P(EntityPage, AnswersTheSearchTextPage) {
    // GetParam() is a const char *, and == on two of those would compare addresses; string_view
    // compares the letters.
    const bool badge = std::string_view(GetParam()) == "badge";
    const DbQueryParts &parts = badge ? db_badge_query_parts() : db_group_query_parts();
    auto served = [&](const PageRequest &r) {
        return badge ? served_page<BadgeRecord>(db_badge_page, r) : served_page<GroupRecord>(db_group_page, r);
    };
    std::vector<std::vector<SortRule>> rules{{}};
    // An item with an alias is asked for by that name, the others by their expression. Each item
    // adds two entries, order 1 before order 2.
    for (const DbSelectItem &item : parts.select)
        for (int order : {1, 2})
            rules.push_back({{item.alias ? item.alias : item.expression, order}});
    auto expect_same = [&](const PageRequest &req) {
        Answer text = text_page(parts, req);
        Answer page = served(req);
        EXPECT_GE(text.count, 0) << describe(req);
        EXPECT_EQ(page.count, text.count) << describe(req);
        EXPECT_EQ(page.ids, text.ids) << describe(req);
        return text.count;
    };
    std::vector<const char *> searches(std::begin(kSearches), std::end(kSearches));
    searches.insert(searches.end(), std::begin(kColumnSearches), std::end(kColumnSearches));
    int some = 0;
    // rules[0] is unsorted and rules[3] is the second selected item in descending order, as
    // entries 1 and 2 belong to the first item.
    for (const char *search : searches)
        for (const auto &sorted : {rules[0], rules[3]}) {
            for (auto [number, items] : {std::pair<std::int64_t, std::int64_t>{1, 15}, {2, 7}}) {
                std::int64_t count = expect_same(request(search, sorted, number, items));
                // Page 1 alone is counted, so a search adds at most 2, one for each sort; passing
                // 20 takes at least 11 searches that find rows.
                some += count > 0 && number == 1;
            }
            if (HasFailure())
                return;
        }
    EXPECT_GT(some, 20) << "the searches must find something";
    for (const char *search : {"", "ann", "'b' bx", "staff"})
        for (const auto &sorted : rules) {
            // 100000 exceeds the 7500 badges that SetUp can write at most, so page 1 holds the
            // whole result; page 3 of 9 starts at offset 18.
            for (auto [number, items] : {std::pair<std::int64_t, std::int64_t>{1, 100000}, {3, 9}})
                expect_same(request(search, sorted, number, items));
            if (HasFailure())
                return;
        }
}

// Each value is a test of its own, so the SetUp of UserPage runs once for badge and once for
// group.
INSTANTIATE_TEST_SUITE_P(BadgeAndGroup, EntityPage, ::testing::Values("badge", "group"));

TEST_F(UserPage, TheIdPageReadsNoGroupingOfTheJoins) {
    DbBuiltQuery count, page;
    // No conditions on single columns are given here, so both keywords go to the search over the
    // joined text and each is bound once.
    static const DbIdPageParts parts{"FROM user", "user.id", "FROM user AS s WHERE s.id = user.id"};
    ASSERT_EQ(db_build_id_page(db_user_query_parts(), parts, request("a 'b c'", {{"lastname", 1}}, 2, 10), count, page),
              DbPage::ok);
    EXPECT_EQ(page.sql.find("GROUP BY"), std::string::npos) << page.sql;
    // The id after the sort column settles ties, so users with equal last names cannot change
    // places between one page and the next. Page 2 of 10 starts at (2 - 1) * 10 = 10.
    EXPECT_NE(page.sql.find("ORDER BY user.lastname COLLATE NOCASE DESC,user.id LIMIT 10 OFFSET 10"),
              std::string::npos)
        << page.sql;
    EXPECT_EQ(page.binds, (std::vector<std::string>{"%a%", "%b c%"}));
    EXPECT_EQ(count.binds, page.binds);
}

// A keyword that stays inside one column is matched column by column; the
// correlated EXISTS is left for what only it can decide.
TEST_F(UserPage, OneKeywordWithinAColumnNeedsNoCorrelatedSearch) {
    // Two column conditions with one placeholder each, so a keyword matched column by column is
    // bound twice.
    static const DbIdPageParts parts{"FROM user", "user.id", "FROM user AS s WHERE s.id = user.id",
                                     {"user.firstname LIKE ?", "user.id IN (SELECT user FROM badge WHERE code LIKE ?)"}};
    struct Case {
        const char *search;
        bool exists;
        // For fischer anna each word has two binds for the column conditions, then both appear
        // once more in EXISTS, since they must hold in one combination of joined rows: 2 + 2 + 2 =
        // 6. A blank, as in 'an na', or a wildcard, as in a_b, could match across the joint
        // between two columns, so such a keyword is bound once, in EXISTS alone.
        std::vector<std::string> binds;
    } cases[] = {
        {"Fischer", false, {"%Fischer%", "%Fischer%"}},
        {"'fischer'", false, {"%fischer%", "%fischer%"}},
        {"fischer anna", true, {"%fischer%", "%fischer%", "%anna%", "%anna%", "%fischer%", "%anna%"}},
        {"'an na'", true, {"%an na%"}},
        {"a_b", true, {"%a_b%"}},
        {"a%b x", true, {"%x%", "%x%", "%a%b%", "%x%"}},
    };
    for (const Case &c : cases) {
        DbBuiltQuery count, page;
        ASSERT_EQ(db_build_id_page(db_user_query_parts(), parts, request(c.search, {}, 1, 10), count, page),
                  DbPage::ok);
        EXPECT_EQ(page.sql.find("EXISTS") != std::string::npos, c.exists) << c.search << ": " << page.sql;
        EXPECT_EQ(page.binds, c.binds) << c.search;
        EXPECT_EQ(count.binds, page.binds) << c.search;
    }
}

} // namespace
