// Built queries run on the real database: page counts and offsets, search
// through the joins of users and groups, and hostile input that must stay
// data.
#include "badge_db.h"
#include "camera_db.h"
#include "counter_db.h"
#include "db_test_support.hpp"
#include "group_db.h"
#include "io_connection_db.h"
#include "page_builder.h"
#include "passage_db.h"
#include "reader_db.h"
#include "schedule_db.h"
#include "user_db.h"
#include "zone_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using orvo_test::AccessDbTest;

// Runs the entities' page and search functions against the database of AccessDbTest. Family lets
// one test body drive ten entities with unlike record types: family() hides the record type behind
// two std::function members that deal in strings and a PageRequest.
class PageQueries : public AccessDbTest {
  protected:
    static PageRequest page(std::int64_t number, std::int64_t items, std::vector<SortRule> rules, std::string search) {
        PageRequest r;
        r.page_number = number;
        r.items_per_page = items;
        r.sort_rules = std::move(rules);
        r.searchstring = std::move(search);
        return r;
    }

    // A family of the catalogue seen through one text column: create a row
    // with that text, and the texts of a page in page order.
    struct Family {
        const char *what;
        // The sort column as a request names it, here without its table prefix.
        const char *column;
        std::function<bool(const std::string &)> create;
        std::function<std::vector<std::string>(const PageRequest &)> page;
    };
    // The text argument points to the member that holds the row's text, such as
    // &BadgeRecord::code. It and the function pointers are captured by value, so the returned
    // Family stays usable after this call.
    template <typename Record>
    static Family family(const char *what, const char *column, std::string Record::*text,
                         bool (*create)(Record &),
                         DbPage (*page_fn)(const PageRequest &, const DbSink<Record> &, std::int64_t &)) {
        return {what, column,
                [text, create](const std::string &value) {
                    // A fresh record for each row: apart from the one text, its fields keep their
                    // defaults, so create has to accept such a row.
                    Record record;
                    record.*text = value;
                    return create(record);
                },
                [text, page_fn](const PageRequest &request) {
                    std::vector<Record> rows;
                    std::int64_t pages = -1;
                    std::vector<std::string> texts;
                    // A refused or failed page becomes a one-element list that matches no expected
                    // list, so the comparison names the failure instead of showing an empty page.
                    if (page_fn(request, db_collect(rows), pages) != DbPage::ok)
                        return std::vector<std::string>{"<page failed>"};
                    for (const Record &row : rows)
                        texts.push_back(row.*text);
                    return texts;
                }};
    }
};

TEST_F(PageQueries, FortyFiveRowsAtTwentyPerPage) {
    for (int i = 1; i <= 45; ++i) {
        ZoneRecord z;
        char name[16];
        // Two digits keep text order equal to number order. Without the zero, "Gate 10" would sort
        // before "Gate 2" and the expected first and last names would not hold.
        std::snprintf(name, sizeof name, "Gate %02d", i);
        z.name = name;
        ASSERT_TRUE(db_zone_create(z));
    }
    struct Case {
        std::int64_t number;
        std::vector<std::string> first_and_last;
        std::size_t size;
    } cases[] = {
        {1, {"Gate 01", "Gate 20"}, 20}, {2, {"Gate 21", "Gate 40"}, 20}, {3, {"Gate 41", "Gate 45"}, 5}, {4, {}, 0}};
    for (const Case &c : cases) {
        // The lower-case search finds the "Gate" names and shuts out the seeded zone, so 45 rows
        // at 20 give 3 pages. Page 3 has 45 - 40 = 5 rows; page 4 lies past the end and still
        // succeeds, with no rows and the same page count.
        PageRequest request = page(c.number, 20, {{"zone.name", 2}}, "gate");
        DbBuiltQuery count, built;
        // db_zone_page gives back rows and a page count but not its SQL, so the offset is checked
        // on a query built here from the same request.
        ASSERT_EQ(db_build_page(db_zone_query_parts(), request, count, built), DbPage::ok);
        EXPECT_NE(built.sql.find("LIMIT 20 OFFSET " + std::to_string((c.number - 1) * 20)), std::string::npos);
        std::vector<ZoneRecord> zones;
        std::int64_t pages = -1;
        ASSERT_EQ(db_zone_page(request, db_collect(zones), pages), DbPage::ok) << log_text();
        EXPECT_EQ(pages, 3);
        ASSERT_EQ(zones.size(), c.size) << "page " << c.number;
        // front() and back() need at least one element, which page 4 does not have.
        if (c.size) {
            EXPECT_EQ(zones.front().name, c.first_and_last[0]);
            EXPECT_EQ(zones.back().name, c.first_and_last[1]);
        }
    }
    // Without a search the seeded zone counts too.
    std::vector<ZoneRecord> zones;
    std::int64_t pages = -1;
    ASSERT_EQ(db_zone_page(page(3, 20, {{"name", 1}}, ""), db_collect(zones), pages), DbPage::ok);
    EXPECT_EQ(pages, 3);
    // There are 46 zones, and the first two pages take 40 of them: Uncontrolled, then Gate 45 down
    // to Gate 07. Page 3 is left with six, from Gate 06 to Gate 01.
    EXPECT_EQ(zones.size(), 6u);
    EXPECT_EQ(zones.back().name, "Gate 01") << "descending, Uncontrolled first";
    // Refusals never reach the database and leave the page count alone.
    pages = -1;
    EXPECT_EQ(db_zone_page(page(0, 20, {}, ""), db_collect(zones), pages), DbPage::invalid_page);
    EXPECT_EQ(db_zone_page(page(1, 0, {}, ""), db_collect(zones), pages), DbPage::invalid_page);
    EXPECT_EQ(db_zone_page(page(1, 20, {{"zone.name; --", 1}}, ""), db_collect(zones), pages), DbPage::invalid_sort);
    EXPECT_EQ(pages, -1);
}

TEST_F(PageQueries, UsersAreFoundThroughTheirBadgesGroupsAndZoneOnce) {
    ZoneRecord lab;
    lab.name = "Laboratory";
    // Create takes the record by reference, and the id it leaves there is used below for
    // cur_position and the memberships, so the zone and the groups have to be created before the
    // users.
    ASSERT_TRUE(db_zone_create(lab));
    GroupRecord night;
    night.name = "Nightwatch";
    ASSERT_TRUE(db_group_create(night));
    GroupRecord day;
    day.name = "Daywatch";
    ASSERT_TRUE(db_group_create(day));

    UserRecord ann;
    ann.firstname = "Ann";
    ann.lastname = "Smith";
    ann.cur_position = lab.id;
    // Three badges and two groups make 3 * 2 = 6 joined rows for Ann, and the searches below must
    // still return her once.
    ann.badges = {{0, "BX-100"}, {0, "BX-101"}, {0, "BX-102"}};
    ann.groups = {{night.id, ""}, {day.id, ""}};
    ASSERT_TRUE(db_user_create(ann));
    UserRecord bob;
    bob.firstname = "Bob";
    bob.lastname = "Jones";
    bob.badges = {{0, "BY-200"}};
    bob.groups = {{day.id, ""}};
    ASSERT_TRUE(db_user_create(bob));

    struct Case {
        const char *search;
        // All keywords must hold for a user, but they may match different columns: ann 'x-10'
        // finds Ann by first name and badge code, while bob nightwatch finds nobody, as Bob is
        // only in Daywatch.
        std::vector<std::string> lastnames;
    } cases[] = {
        {"BX-101", {"Smith"}}, {"nightwatch", {"Smith"}}, {"laboratory", {"Smith"}}, {"daywatch", {"Jones", "Smith"}},
        {"BY", {"Jones"}},     {"ann 'x-10'", {"Smith"}}, {"bob nightwatch", {}},    {"", {"Jones", "Smith"}},
    };
    for (const Case &c : cases) {
        std::vector<UserRecord> users;
        std::int64_t pages = -1;
        ASSERT_EQ(db_user_page(page(1, 10, {{"lastname", 2}}, c.search), db_collect(users), pages), DbPage::ok)
            << log_text();
        std::vector<std::string> names;
        for (const UserRecord &u : users)
            names.push_back(u.lastname);
        EXPECT_EQ(names, c.lastnames) << c.search;
        EXPECT_EQ(pages, c.lastnames.empty() ? 0 : 1) << c.search;
        for (const UserRecord &u : users)
            if (u.id == ann.id) {
                // The search picks the user, not the badges shown: BX-101 matches one badge, and
                // the record still carries all three.
                EXPECT_EQ(u.badges.size(), 3u);
                EXPECT_EQ(u.groups.size(), 2u);
            }
    }

    // The same joins from the other side. Ann is in both groups, so her name finds both; Bob's
    // finds Daywatch alone, which still lists both its members and not just the one that matched.
    std::vector<GroupRecord> groups;
    ASSERT_TRUE(db_group_search("smith", db_collect(groups)));
    ASSERT_EQ(groups.size(), 2u);
    groups.clear();
    ASSERT_TRUE(db_group_search("jones", db_collect(groups)));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "Daywatch");
    EXPECT_EQ(groups[0].users.size(), 2u);

    std::vector<BadgeRecord> badges;
    std::int64_t pages = -1;
    // The word matches the owner, not a code. Smith's three badges at 2 per page give 2 pages, and
    // in descending order BX-102 and BX-101 fill the first.
    ASSERT_EQ(db_badge_page(page(1, 2, {{"code", 1}}, "smith"), db_collect(badges), pages), DbPage::ok);
    EXPECT_EQ(pages, 2);
    ASSERT_EQ(badges.size(), 2u);
    EXPECT_EQ(badges[0].code, "BX-102");
    EXPECT_EQ(badges[0].user_lastname, "Smith");
}

// Names sort without regard to case in every family: three rows whose
// byte order differs from their case-free order.
TEST_F(PageQueries, NamesSortWithoutRegardToCase) {
    // As stored the names are in byte order, since 'B' (0x42) comes before 'a' (0x61). A sort that
    // compares bytes would return exactly this list and fail against the ascending one.
    const std::vector<std::string> stored = {"zzBanana", "zzapple", "zzcherry"};
    const std::vector<std::string> ascending = {"zzapple", "zzBanana", "zzcherry"};
    const std::vector<std::string> descending = {"zzcherry", "zzBanana", "zzapple"};

    const Family families[] = {
        family<ZoneRecord>("zone", "name", &ZoneRecord::name, db_zone_create, db_zone_page),
        family<UserRecord>("user", "lastname", &UserRecord::lastname, db_user_create, db_user_page),
        family<BadgeRecord>("badge", "code", &BadgeRecord::code, db_badge_create, db_badge_page),
        family<GroupRecord>("group", "name", &GroupRecord::name, db_group_create, db_group_page),
        family<PassageRecord>("passage", "name", &PassageRecord::name, db_passage_create, db_passage_page),
        family<ReaderRecord>("reader", "name", &ReaderRecord::name, db_reader_create, db_reader_page),
        family<IoConnectionRecord>("io_connection", "name", &IoConnectionRecord::name, db_io_connection_create,
                                   db_io_connection_page),
        family<ScheduleRecord>("schedule", "name", &ScheduleRecord::name, db_schedule_create, db_schedule_page),
        family<CameraRecord>("camera", "name", &CameraRecord::name, db_camera_create, db_camera_page),
        family<CounterRecord>("counter", "name", &CounterRecord::name, db_counter_create, db_counter_page),
    };
    for (const Family &f : families) {
        for (const std::string &name : stored)
            ASSERT_TRUE(f.create(name)) << f.what << " " << name << "\n" << log_text();
        // The search keeps other rows (the seeded zone) out of the page.
        EXPECT_EQ(f.page(page(1, 10, {{f.column, 2}}, "zz")), ascending) << f.what;
        // Order 1 must give the exact reverse; the three names still differ when case is ignored,
        // so no ties can upset it.
        EXPECT_EQ(f.page(page(1, 10, {{f.column, 1}}, "zz")), descending) << f.what;
        // The second page of two starts after the case-free first two.
        EXPECT_EQ(f.page(page(2, 2, {{f.column, 2}}, "zz")), std::vector<std::string>{"zzcherry"}) << f.what;
    }
}

TEST_F(PageQueries, HostileSearchesAreOnlyData) {
    UserRecord u;
    // The one user holds an apostrophe, a percent sign and an underscore, so the searches for
    // those have something to find. Search text taken as SQL would show as a wrong count: x' OR
    // '1'='1 would return this user instead of none.
    u.firstname = "O'Brien";
    u.lastname = "100% sure_thing";
    ASSERT_TRUE(db_user_create(u));
    struct Case {
        const char *search;
        std::size_t found;
    } cases[] = {
        {"x' OR '1'='1", 0},
        {"'; DROP TABLE user; --", 0},
        {"%", 1},
        {"_", 1},
        {"\" OR 1=1 --", 0},
        {"O'Brien", 1},
        {"Brien", 1},
        {"'100% sure'", 1},
    };
    for (const Case &c : cases) {
        std::vector<UserRecord> users;
        ASSERT_TRUE(db_user_search(c.search, db_collect(users))) << c.search;
        EXPECT_EQ(users.size(), c.found) << c.search;
    }
    // After the DROP TABLE search the table must still be there with its single row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM user"), 1);
}

} // namespace
