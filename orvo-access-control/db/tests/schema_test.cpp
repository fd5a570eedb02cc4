// The schema on the real database daemon: every table in order, the seed
// rows, defaults and unique keys, repeated creation, the migrations on an
// older database and the volatile tables with their reset.
#include "db_test_support.hpp"
#include "schema.h"

#include <gtest/gtest.h>
#include <libmdbp/sql.h>

#include <algorithm>
#include <set>

namespace {

using orvo_test::AccessDbTest;

class Schema : public AccessDbTest {
  protected:
    // Lists the columns in declared order; a table that does not exist gives an empty list. The
    // name is pasted into the query text, so pass only fixed names.
    std::vector<std::string> columns_of(const std::string &table) {
        std::vector<std::string> names;
        for (auto &row : rows("SELECT name FROM pragma_table_info('" + table + "')", 1))
            names.push_back(row[0]);
        return names;
    }
};

TEST_F(Schema, TablesInCreationOrderWithOneOfEachSeedRow) {
    // The order matters here, as the list is compared with the order of creation and not as a set.
    const std::vector<std::string> expected{"passage",
                                            "zone",
                                            "reader",
                                            "io_connection",
                                            "badge",
                                            "schedule",
                                            "user",
                                            "user_config",
                                            "grp",
                                            "grp_user",
                                            "grp_zone",
                                            "grp_schedule",
                                            "scenario",
                                            "scenario_schedule",
                                            "printer",
                                            "global_apb",
                                            "camera",
                                            "ticket_template",
                                            "ticket_template_allowed_zone",
                                            "ticket_template_allowed_passage",
                                            "ticket",
                                            "ticket_config",
                                            "rem",
                                            "counter",
                                            "ota_config"};
    // Used to filter the catalogue, so a table that is not in the list does not fail the test,
    // while a missing or misplaced one does.
    const std::set<std::string> ours(expected.begin(), expected.end());
    std::vector<std::string> found;
    for (auto &row : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", 1))
        if (ours.count(row[0]))
            found.push_back(row[0]);
    EXPECT_EQ(found, expected);

    EXPECT_EQ(rows("SELECT id, name, max_users, population_offset FROM zone", 4),
              (std::vector<std::vector<std::string>>{{"0", "Uncontrolled", "2147483647", "0"}}));
    EXPECT_EQ(rows("SELECT id, name, type, title FROM ticket_template", 4),
              (std::vector<std::vector<std::string>>{{"1", "user_qr", "3", ""}}));
    // SELECT * also ties the check to the order of the columns, not only to their values.
    EXPECT_EQ(rows("SELECT * FROM ticket_config", 3), (std::vector<std::vector<std::string>>{{"1", "1", "2592000"}}));
    EXPECT_EQ(rows("SELECT * FROM ota_config", 5),
              (std::vector<std::vector<std::string>>{{"1", "1", "1360", "1440", "0"}}));
    EXPECT_EQ(rows("SELECT * FROM user_config", 3), (std::vector<std::vector<std::string>>{{"1", "0", "0"}}));
    EXPECT_EQ(rows("SELECT * FROM global_apb", 6),
              (std::vector<std::vector<std::string>>{{"1", "0", "0", "0", "0", "0"}}));
}

TEST_F(Schema, SecondCreationKeepsChangedSeedRowsAndAddsNone) {
    // Each change leaves the id of the seed row alone, so a second creation finds the key taken.
    // It must then neither restore the old value nor add a row.
    ASSERT_TRUE(run("UPDATE zone SET name = 'Outside' WHERE id = 0"));
    ASSERT_TRUE(run("UPDATE global_apb SET enabled = 1"));
    ASSERT_TRUE(run("UPDATE user_config SET autopurge = 1"));
    ASSERT_TRUE(run("UPDATE ticket_template SET name = 'renamed' WHERE id = 1"));
    // An ordinary row, to show that the second creation does not rebuild the tables.
    ASSERT_TRUE(run("INSERT INTO counter (id, name) VALUES (7, 'kept')"));
    ASSERT_TRUE(schema_create());
    // The two loops together prove that each table has exactly one row and that its id is 1;
    // either alone would miss a stray row or a wrong id.
    for (const char *table : {"global_apb", "ticket_config", "user_config", "ota_config"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id = 1"), 1) << table;
    for (const char *table : {"global_apb", "ticket_config", "user_config", "ota_config"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    // Seeding that looked for the name "Uncontrolled" instead of the id would show up here as a
    // second zone.
    EXPECT_EQ(rows("SELECT id, name FROM zone", 2), (std::vector<std::vector<std::string>>{{"0", "Outside"}}));
    EXPECT_EQ(rows("SELECT id, name FROM ticket_template", 2),
              (std::vector<std::vector<std::string>>{{"1", "renamed"}}));
    EXPECT_EQ(number("SELECT enabled FROM global_apb"), 1);
    EXPECT_EQ(number("SELECT autopurge FROM user_config"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM counter"), 1);
}

TEST_F(Schema, DefaultsAndUniqueKeys) {
    ASSERT_TRUE(run("INSERT INTO user (id, firstname, lastname) VALUES (1, 'A', 'B')"));
    ASSERT_TRUE(run("INSERT INTO user (id, firstname, lastname) VALUES (2, 'C', 'D')"))
        << "users without a PIN must not collide";
    // The missing PIN has to be NULL and not an empty string: a unique key accepts any number of
    // NULLs, but would refuse the second ''. The helper returns NULL as the text "NULL", which
    // keeps it apart from the empty passwd.
    EXPECT_EQ(rows("SELECT pin, title, temp_start, temp_stop, passwd, cur_position FROM user WHERE id = 1", 6),
              (std::vector<std::vector<std::string>>{{"NULL", "-1", "-1", "-1", "", "0"}}));
    // No passage 3 exists yet, so the values read after the insert can only come from the
    // defaults.
    EXPECT_EQ(rows("SELECT direction, type, out_pulse_moduleid, out_pulse_io, out_pulse_time, in_obstacle_io "
                   "FROM passage WHERE id = 3",
                   6),
              (std::vector<std::vector<std::string>>{}));
    ASSERT_TRUE(run("INSERT INTO passage (id, name) VALUES (3, 'P')"));
    EXPECT_EQ(rows("SELECT direction, type, out_pulse_moduleid, out_pulse_io, out_close_time, in_obstacle_io "
                   "FROM passage WHERE id = 3",
                   6),
              (std::vector<std::vector<std::string>>{{"3", "1", "", "-1", "500", "-1"}}));
    ASSERT_TRUE(run("INSERT INTO camera (id, name) VALUES (4, 'C')"));
    EXPECT_EQ(rows("SELECT video_alias, still_password, passage, zone FROM camera", 4),
              (std::vector<std::vector<std::string>>{{"", "", "0", "0"}}));

    // The second statement of each pair uses another id and repeats just the unique value. The two
    // rem rows also differ in name, so only the serial can cause the refusal. The PIN pair needs
    // users 1 and 2 from the start of this test.
    struct Case {
        const char *first, *second;
    } unique[] = {
        {"INSERT INTO badge (id, code) VALUES (10, 'X1')", "INSERT INTO badge (id, code) VALUES (11, 'X1')"},
        {"INSERT INTO counter (id, name) VALUES (10, 'c')", "INSERT INTO counter (id, name) VALUES (11, 'c')"},
        {"INSERT INTO rem (id, name, serial) VALUES (10, 'r', 5)",
         "INSERT INTO rem (id, name, serial) VALUES (11, 's', 5)"},
        {"UPDATE user SET pin = '1234' WHERE id = 1", "UPDATE user SET pin = '1234' WHERE id = 2"},
    };
    for (const Case &c : unique) {
        // EXPECT instead of ASSERT lets the remaining pairs run after a failure.
        EXPECT_TRUE(run(c.first)) << c.first;
        EXPECT_FALSE(run(c.second)) << c.second;
    }
}

TEST_F(Schema, ColumnsInTableOrder) {
    // Eight fixed columns come first. Four outputs with three parts each and three inputs with two
    // parts each follow, which makes 8 + 12 + 6 = 26 columns, the first generated one being
    // out_pulse_moduleid.
    std::vector<std::string> passage{"id", "name", "zone_1", "zone_2", "direction", "type", "activated", "apb_active"};
    for (const char *output : {"pulse", "open", "stop", "close"})
        for (const char *part : {"moduleid", "io", "time"})
            passage.push_back(std::string("out_") + output + "_" + part);
    for (const char *input : {"opened", "closed", "obstacle"})
        for (const char *part : {"moduleid", "io"})
            passage.push_back(std::string("in_") + input + "_" + part);
    EXPECT_EQ(columns_of("passage"), passage);
    EXPECT_EQ(columns_of("user"),
              (std::vector<std::string>{"id", "title", "firstname", "lastname", "company", "notes", "pin", "telno",
                                        "email", "cur_position", "apb_attempts", "last_move", "temp_start",
                                        "temp_stop", "passwd"}));
    // Ten numbered fields of each kind, grouped by kind: int_field_0 to int_field_9, then the txt
    // and the flt fields, 33 columns in all.
    std::vector<std::string> ticket{"id", "template", "created"};
    for (const char *kind : {"int", "txt", "flt"})
        for (int i = 0; i < 10; ++i)
            ticket.push_back(std::string(kind) + "_field_" + std::to_string(i));
    EXPECT_EQ(columns_of("ticket"), ticket);
    // Samples from the edges of the three groups. dflt_value holds the default as SQL text, which
    // is why the empty string appears as two quotes.
    EXPECT_EQ(rows("SELECT type, dflt_value FROM pragma_table_info('ticket') WHERE name IN "
                   "('int_field_9', 'txt_field_0', 'flt_field_9') ORDER BY cid",
                   2),
              (std::vector<std::vector<std::string>>{{"INTEGER", "0"}, {"TEXT", "''"}, {"NUMBER", "0.0"}}));
    // The empty type means that the column is declared without one.
    EXPECT_EQ(rows("SELECT type, dflt_value FROM pragma_table_info('ota_config') WHERE name = 'force_install'", 2),
              (std::vector<std::vector<std::string>>{{"", "0"}}));
}

TEST_F(Schema, MigrationsAddMissingColumnsAndIgnoreExistingOnes) {
    // The normal start: both columns exist and both migrations fail quietly.
    EXPECT_TRUE(schema_create());
    // Counted and not just looked up, so a column added twice would be noticed.
    auto user_columns = columns_of("user");
    EXPECT_EQ(std::count(user_columns.begin(), user_columns.end(), "passwd"), 1);

    // A database made before the columns existed.
    ASSERT_TRUE(run("DROP TABLE user"));
    ASSERT_TRUE(run("DROP TABLE rem"));
    // This older table lacks passwd, and the rem table below lacks online. The row inserted
    // afterwards shows what happens to existing data.
    ASSERT_TRUE(run("CREATE TABLE user (id INTEGER PRIMARY KEY NOT NULL, title INTEGER DEFAULT -1, "
                    "firstname TEXT NOT NULL, lastname TEXT NOT NULL)"));
    ASSERT_TRUE(run("CREATE TABLE rem (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL)"));
    ASSERT_TRUE(run("INSERT INTO user (id, firstname, lastname) VALUES (5, 'Old', 'Row')"));
    ASSERT_TRUE(schema_create());
    // An added column goes to the end of the table. The other columns of the current schema, such
    // as pin, stay absent: creation leaves an existing table alone apart from the migrated column.
    EXPECT_EQ(columns_of("user"), (std::vector<std::string>{"id", "title", "firstname", "lastname", "passwd"}));
    EXPECT_EQ(columns_of("rem"), (std::vector<std::string>{"id", "name", "online"}));
    // The old row survives and reads the default of the new column.
    EXPECT_EQ(rows("SELECT firstname, passwd FROM user", 2), (std::vector<std::vector<std::string>>{{"Old", ""}}));
}

TEST_F(Schema, VolatileResetEmptiesOnlyPassageIoAndCodeState) {
    // One row for each of seven volatile tables, so that after the reset every count is either 0
    // or 1 and shows which tables were emptied.
    const char *inserts[] = {
        "INSERT INTO memdb.passage_state VALUES (1, 2, 0)",
        "INSERT INTO memdb.io_connection_state VALUES (1, 1)",
        "INSERT INTO memdb.reader_last_scanned_code VALUES (1, 100, 1, 'abc', '')",
        "INSERT INTO memdb.printer_state (printer) VALUES (1)",
        "INSERT INTO memdb.rem_state (rem) VALUES (1)",
        "INSERT INTO memdb.rem_passage_flag (rem, io) VALUES (1, 17)",
        "INSERT INTO memdb.module_state (id) VALUES ('0a1b2c3d00000002')",
    };
    for (const char *sql : inserts)
        ASSERT_TRUE(mdbp_sql_local_run_query(sql)) << sql;
    ASSERT_TRUE(schema_reset_volatile());
    for (const char *table : {"passage_state", "io_connection_state", "reader_last_scanned_code"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM memdb.") + table), 0) << table;
    // State of printers, rems and modules has to outlive the reset; adding one of these tables to
    // it would fail here.
    for (const char *table : {"printer_state", "rem_state", "rem_passage_flag", "module_state"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM memdb.") + table), 1) << table;
    // The insert named only the printer, so both zeros are column defaults.
    EXPECT_EQ(rows("SELECT last_print_time, busy FROM memdb.printer_state", 2),
              (std::vector<std::vector<std::string>>{{"0", "0"}}));
    // Nothing volatile reached the replicated file.
    EXPECT_EQ(number("SELECT COUNT(*) FROM main.sqlite_master WHERE name LIKE '%_state'"), 0);
}

} // namespace
