// The lookups of an access decision and of a user read, worded as the data
// layer words them, find their rows through an index on the schema as
// created: no full scan of the tables that grow with the installation.
#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvo_test::AccessDbTest;

// The tables that hold a row per user, badge or membership.
const std::set<std::string> kBigTables{"user", "badge", "grp_user", "grp_zone"};

// One statement with both of its expectations: the tables its plan must search and the rows it
// must answer.
struct Lookup {
    const char *name;
    const char *sql;
    std::vector<std::string> searched; // each must be reached by a SEARCH
    int columns;                       // of the answer compared
    const char *expected;              // on the seeded rows
};

// The literals in these statements match the rows inserted by QueryPlan::SetUp, so the two have to
// be changed together. User 2 is in groups 100 and 200, but only 200 opens zone 11, which is why
// the zone lookups expect "200" alone.
const Lookup kLookups[] = {
    {"badge by code",
     "SELECT badge.id, badge.code, badge.type, badge.active, badge.user, user.title, user.firstname, user.lastname "
     "FROM badge LEFT JOIN user ON user.id = badge.user WHERE badge.code = 'B2'",
     {"badge", "user"},
     2,
     "21,B2"},
    {"user by PIN", "SELECT user.id FROM user WHERE user.pin = '1002'", {"user"}, 1, "2"},
    {"badges of a user", "SELECT id, code FROM badge WHERE user = 2", {"badge"}, 2, "21,B2;22,B2b"},
    {"groups of a user",
     "SELECT grp.id, grp.name FROM grp_user INNER JOIN grp ON grp.id = grp_user.grp WHERE grp_user.user = 2",
     {"grp_user"},
     2,
     "100,Staff;200,Lab staff"},
    {"groups of a user for a zone",
     "SELECT grp.id FROM grp WHERE grp.id IN (SELECT grp FROM grp_user WHERE user = 2) AND grp.id IN "
     "(SELECT grp FROM grp_zone WHERE zone = 11)",
     {"grp_user", "grp_zone"},
     1,
     "200"},
    {"groups of a user for a zone, joined",
     "SELECT grp_user.grp FROM grp_user INNER JOIN grp_zone ON grp_zone.grp = grp_user.grp "
     "WHERE grp_user.user = 2 AND grp_zone.zone = 11",
     {"grp_user", "grp_zone"},
     1,
     "200"},
    {"zone population", "SELECT COUNT(*) FROM user WHERE user.cur_position = 11", {"user"}, 1, "2"},
    {"populations of all zones", "SELECT zone.id, (SELECT COUNT(*) FROM user WHERE user.cur_position = zone.id) "
                                 "FROM zone ORDER BY zone.id",
     {"user"},
     2,
     "0,0;10,1;11,2"},
};

class QueryPlan : public AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure must
        // be checked here before rows are inserted.
        if (HasFatalFailure())
            return;
        // Users 2 and 3 stand in zone 11, which gives it a population of 2. The zone 0 in the
        // expected populations is not inserted here; it comes with the schema.
        for (const char *sql : {
                 "INSERT INTO zone (id, name) VALUES (10, 'Lobby'), (11, 'Lab')",
                 "INSERT INTO user (id, firstname, lastname, pin, cur_position) VALUES "
                 "(1, 'A', 'A', '1001', 10), (2, 'B', 'B', '1002', 11), (3, 'C', 'C', NULL, 11)",
                 "INSERT INTO badge (id, code, active, user) VALUES (21, 'B2', 1, 2), (22, 'B2b', 1, 2), "
                 "(31, 'B3', 1, 3)",
                 "INSERT INTO grp (id, name) VALUES (100, 'Staff'), (200, 'Lab staff')",
                 "INSERT INTO grp_user (grp, user) VALUES (100, 1), (100, 2), (200, 2), (200, 3)",
                 "INSERT INTO grp_zone (grp, zone) VALUES (100, 10), (200, 10), (200, 11)",
             })
            ASSERT_TRUE(run(sql)) << sql;
    }

    // Columns joined by ',', rows by ';'.
    static std::string answer(const std::string &sql, int columns) {
        std::string joined;
        for (auto &row : rows(sql, columns)) {
            if (!joined.empty())
                joined += ';';
            // Only columns after the first get a comma in front, so two rows of two columns read
            // "21,B2;22,B2b".
            for (int i = 0; i < columns; ++i)
                joined += (i ? "," : "") + row[i];
        }
        return joined;
    }
};

TEST_F(QueryPlan, DecisionLookupsSearchAnIndexAndNeverScanTheBigTables) {
    for (const Lookup &lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        std::set<std::string> searched;
        std::string plan;
        // EXPLAIN QUERY PLAN answers four columns per step without running the statement; the
        // readable description is the last one.
        for (auto &row : rows(std::string("EXPLAIN QUERY PLAN ") + lookup.sql, 4)) {
            const std::string &detail = row[3];
            plan += detail + "\n";
            std::istringstream words(detail);
            std::string verb, table;
            // Relies on the table name following the verb directly, as in "SEARCH badge USING
            // INDEX ...". Steps that start with another word, such as those announcing a subquery,
            // are passed over.
            words >> verb >> table;
            if (verb == "SCAN") {
                // Scanning a small table is fine: the populations of all zones have to walk
                // through zone itself.
                EXPECT_EQ(kBigTables.count(table), 0u) << "full scan of " << table;
            } else if (verb == "SEARCH") {
                searched.insert(table);
            }
        }
        // The scan check alone would also pass if a table did not appear in the plan at all, so
        // each expected table must be seen in a SEARCH. A lookup by integer primary key is
        // reported as a SEARCH too.
        for (const std::string &table : lookup.searched) {
            EXPECT_EQ(searched.count(table), 1u) << table << " not searched by an index in:\n" << plan;
        }
        // The statements as written find what the decision needs.
        EXPECT_EQ(answer(lookup.sql, lookup.columns), lookup.expected);
    }
}

} // namespace
