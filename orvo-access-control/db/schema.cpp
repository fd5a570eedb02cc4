// The access database's tables, seed rows and column migrations, and the
// module's private in-memory tables; safe to run at every start.
#include "schema.h"

#include "statement.h"

#include <libmdbp/sql.h>

#include <iterator>

namespace {

// Keeps the schema as SQL text and runs it against two databases: the persistent one, through
// replicated statements, and memdb, which is private to this module. schema_create() commits
// tables and seed rows as one transaction, then runs migrations and indexes one by one, because
// single failures are tolerated there. schema_attach_memdb() has to succeed before
// schema_reset_volatile(), which empties tables that exist only once memdb is attached. The
// accessors at the end hand out the same texts. The macro below is spliced into both ticket
// tables, so their thirty fields stay alike.
#define TICKET_FIELDS                                                                                                  \
    "int_field_0 INTEGER DEFAULT 0, int_field_1 INTEGER DEFAULT 0, int_field_2 INTEGER DEFAULT 0, "                    \
    "int_field_3 INTEGER DEFAULT 0, int_field_4 INTEGER DEFAULT 0, int_field_5 INTEGER DEFAULT 0, "                    \
    "int_field_6 INTEGER DEFAULT 0, int_field_7 INTEGER DEFAULT 0, int_field_8 INTEGER DEFAULT 0, "                    \
    "int_field_9 INTEGER DEFAULT 0, "                                                                                  \
    "txt_field_0 TEXT DEFAULT '', txt_field_1 TEXT DEFAULT '', txt_field_2 TEXT DEFAULT '', "                          \
    "txt_field_3 TEXT DEFAULT '', txt_field_4 TEXT DEFAULT '', txt_field_5 TEXT DEFAULT '', "                          \
    "txt_field_6 TEXT DEFAULT '', txt_field_7 TEXT DEFAULT '', txt_field_8 TEXT DEFAULT '', "                          \
    "txt_field_9 TEXT DEFAULT '', "                                                                                    \
    "flt_field_0 NUMBER DEFAULT 0.0, flt_field_1 NUMBER DEFAULT 0.0, flt_field_2 NUMBER DEFAULT 0.0, "                 \
    "flt_field_3 NUMBER DEFAULT 0.0, flt_field_4 NUMBER DEFAULT 0.0, flt_field_5 NUMBER DEFAULT 0.0, "                 \
    "flt_field_6 NUMBER DEFAULT 0.0, flt_field_7 NUMBER DEFAULT 0.0, flt_field_8 NUMBER DEFAULT 0.0, "                 \
    "flt_field_9 NUMBER DEFAULT 0.0"

// IF NOT EXISTS leaves an existing table as it is, so a column added here reaches only new
// databases; kMigrations needs the same column for the others. Neighbouring literals join into one
// string, so a comma lost between two entries would merge two statements. References such as
// passage.zone_1 or badge.user are plain integers without a foreign key: the code that deletes a
// row has to detach whatever names it. user.pin is unique but may be NULL, which SQLite lets many
// rows share, while two rows with an empty text would collide.
constexpr const char *kTables[] = {
    "CREATE TABLE IF NOT EXISTS passage (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "zone_1 INTEGER DEFAULT 0, zone_2 INTEGER DEFAULT 0, direction INTEGER DEFAULT 3, type INTEGER DEFAULT 1, "
    "activated INTEGER DEFAULT 0, apb_active INTEGER DEFAULT 0, "
    "out_pulse_moduleid TEXT DEFAULT '', out_pulse_io INTEGER DEFAULT -1, out_pulse_time INTEGER DEFAULT 500, "
    "out_open_moduleid TEXT DEFAULT '', out_open_io INTEGER DEFAULT -1, out_open_time INTEGER DEFAULT 500, "
    "out_stop_moduleid TEXT DEFAULT '', out_stop_io INTEGER DEFAULT -1, out_stop_time INTEGER DEFAULT 500, "
    "out_close_moduleid TEXT DEFAULT '', out_close_io INTEGER DEFAULT -1, out_close_time INTEGER DEFAULT 500, "
    "in_opened_moduleid TEXT DEFAULT '', in_opened_io INTEGER DEFAULT -1, "
    "in_closed_moduleid TEXT DEFAULT '', in_closed_io INTEGER DEFAULT -1, "
    "in_obstacle_moduleid TEXT DEFAULT '', in_obstacle_io INTEGER DEFAULT -1)",
    "CREATE TABLE IF NOT EXISTS zone (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "max_users INTEGER DEFAULT 2147483647, population_offset INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS reader (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "moduleid TEXT DEFAULT '', passage INTEGER DEFAULT 0, zone INTEGER DEFAULT 0, type INTEGER DEFAULT 4, "
    "connection INTEGER DEFAULT 5, port INTEGER DEFAULT 1, address TEXT DEFAULT '', "
    "baudrate INTEGER DEFAULT 115200, arm_input INTEGER DEFAULT 0, disarm_after_scan INTEGER DEFAULT 1, "
    "scan_allowed_input INTEGER DEFAULT 0, enable_buzzer INTEGER DEFAULT 1, ticket_template INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS io_connection (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "moduleid TEXT DEFAULT '', io INTEGER DEFAULT -1, pulse_time INTEGER DEFAULT 0, type INTEGER DEFAULT 1, "
    "schedule INTEGER DEFAULT 0, schedule_action INTEGER DEFAULT 1, display_on_control_page INTEGER DEFAULT 1)",
    "CREATE TABLE IF NOT EXISTS badge (id INTEGER PRIMARY KEY NOT NULL, code TEXT NOT NULL UNIQUE, "
    "type INTEGER DEFAULT 0, active INTEGER DEFAULT 0, user INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS schedule (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "enabled INTEGER DEFAULT 0, periods TEXT DEFAULT '[]')",
    "CREATE TABLE IF NOT EXISTS user (id INTEGER PRIMARY KEY NOT NULL, title INTEGER DEFAULT -1, "
    "firstname TEXT NOT NULL, lastname TEXT NOT NULL, company TEXT DEFAULT '', notes TEXT DEFAULT '', "
    "pin TEXT DEFAULT NULL UNIQUE, telno TEXT DEFAULT '', email TEXT DEFAULT '', cur_position INTEGER DEFAULT 0, "
    "apb_attempts INTEGER DEFAULT 0, last_move INTEGER DEFAULT 0, temp_start INTEGER DEFAULT -1, "
    "temp_stop INTEGER DEFAULT -1, passwd TEXT DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS user_config (id INTEGER PRIMARY KEY NOT NULL, autopurge INTEGER DEFAULT 0, "
    "easyui INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS grp (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "apb_type INTEGER DEFAULT 0, apb_enabled INTEGER DEFAULT 0, apb_retries INTEGER DEFAULT 0, "
    "apb_retry_time INTEGER DEFAULT 0, apb_blanking_time INTEGER DEFAULT 0, apb_reset_time INTEGER DEFAULT 0, "
    "apb_strict_zone_check INTEGER DEFAULT 0, max_members INTEGER DEFAULT 2147483647, "
    "portal_access INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS grp_user (grp INTEGER, user INTEGER, PRIMARY KEY(grp, user))",
    "CREATE TABLE IF NOT EXISTS grp_zone (grp INTEGER, zone INTEGER, PRIMARY KEY(grp, zone))",
    "CREATE TABLE IF NOT EXISTS grp_schedule (grp INTEGER, schedule INTEGER, allowed INTEGER DEFAULT 0, "
    "PRIMARY KEY(grp, schedule))",
    "CREATE TABLE IF NOT EXISTS scenario (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, type INTEGER, "
    "trigger_source INTEGER, trigger_id INTEGER, rules TEXT DEFAULT '[]')",
    "CREATE TABLE IF NOT EXISTS scenario_schedule (scenario INTEGER, schedule INTEGER, "
    "PRIMARY KEY(scenario, schedule))",
    "CREATE TABLE IF NOT EXISTS printer (id INTEGER PRIMARY KEY NOT NULL, fallback_device INTEGER DEFAULT 0, "
    "name TEXT NOT NULL, moduleid TEXT DEFAULT '', connection_type INTEGER, driver INTEGER, "
    "address TEXT DEFAULT '', template INTEGER DEFAULT 0, print_input INTEGER DEFAULT 0, "
    "condition_input INTEGER DEFAULT 0, passage INTEGER DEFAULT 0, zone INTEGER DEFAULT 0, "
    "retract_time INTEGER DEFAULT 3000, one_ticket_per_condition INTEGER DEFAULT 0, "
    "delay_between_prints INTEGER DEFAULT 0, paper_low INTEGER DEFAULT 0, fault INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS global_apb (id INTEGER PRIMARY KEY ASC NOT NULL, enabled INTEGER DEFAULT 0, "
    "reset_time_set INTEGER DEFAULT 0, reset_time_end INTEGER DEFAULT 0, reset_position_set INTEGER DEFAULT 0, "
    "reset_position_start INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS camera (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "display_on_control_page INTEGER DEFAULT 0, video_alias TEXT NOT NULL DEFAULT '', "
    "video_url TEXT NOT NULL DEFAULT '', video_auth INTEGER DEFAULT 0, video_username TEXT NOT NULL DEFAULT '', "
    "video_password TEXT NOT NULL DEFAULT '', still_alias TEXT NOT NULL DEFAULT '', "
    "still_url TEXT NOT NULL DEFAULT '', still_auth INTEGER DEFAULT 0, still_username TEXT NOT NULL DEFAULT '', "
    "still_password TEXT NOT NULL DEFAULT '', passage INTEGER NOT NULL DEFAULT 0, "
    "zone INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS ticket_template (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "type INTEGER DEFAULT 0, title TEXT NOT NULL, " TICKET_FIELDS ")",
    "CREATE TABLE IF NOT EXISTS ticket_template_allowed_zone (template INTEGER NOT NULL, zone INTEGER NOT NULL, "
    "PRIMARY KEY (template, zone))",
    "CREATE TABLE IF NOT EXISTS ticket_template_allowed_passage (template INTEGER NOT NULL, "
    "passage INTEGER NOT NULL, PRIMARY KEY (template, passage))",
    "CREATE TABLE IF NOT EXISTS ticket (id INTEGER PRIMARY KEY NOT NULL, template INTEGER NOT NULL, "
    "created INTEGER DEFAULT 0, " TICKET_FIELDS ")",
    "CREATE TABLE IF NOT EXISTS ticket_config (id INTEGER PRIMARY KEY NOT NULL, autopurge INTEGER DEFAULT 1, "
    "autopurge_age INTEGER DEFAULT 2592000)",
    "CREATE TABLE IF NOT EXISTS rem (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
    "moduleid TEXT DEFAULT '', port INTEGER DEFAULT 1, type INTEGER DEFAULT 1, serial INTEGER UNIQUE DEFAULT 0, "
    "online INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL UNIQUE, "
    "value INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS ota_config (id INTEGER PRIMARY KEY NOT NULL, enabled INTEGER DEFAULT 1, "
    "install_window_start INTEGER DEFAULT 1360, install_window_end INTEGER DEFAULT 1440, "
    "force_install DEFAULT 0)",
    // The key of the user QR codes of users without a password.
    "CREATE TABLE IF NOT EXISTS install_secret (id INTEGER PRIMARY KEY NOT NULL, secret TEXT NOT NULL)",
};

#undef TICKET_FIELDS

// OR IGNORE makes the seeds repeatable: a row whose id exists keeps its edited values, and a
// deleted one comes back at the next schema_create(). Columns not named take the table defaults,
// so the first seed gives zone 0 a max_users of 2147483647 and a population_offset of 0. Zone 0 is
// the row that columns such as user.cur_position and passage.zone_1 point to by default.
constexpr const char *kSeeds[] = {
    "INSERT OR IGNORE INTO zone (id, name) VALUES (0, 'Uncontrolled')",
    "INSERT OR IGNORE INTO global_apb (id) VALUES (1)",
    "INSERT OR IGNORE INTO ticket_config (id) VALUES (1)",
    "INSERT OR IGNORE INTO user_config (id) VALUES (1)",
    "INSERT OR IGNORE INTO ota_config (id) VALUES (1)",
    "INSERT OR IGNORE INTO ticket_template (id, name, type, title) VALUES (1,'user_qr', 3, '')",
};

// The lookups of the access decision and of every user read; the unique
// keys already serve badge codes, PINs and links by group.
constexpr const char *kIndexes[] = {
    // A user's badges: every read of a user, and the join of the user pages.
    "CREATE INDEX IF NOT EXISTS badge_user ON badge (user)",
    // A user's groups; the primary key only serves the members of a group.
    "CREATE INDEX IF NOT EXISTS grp_user_user ON grp_user (user, grp)",
    // The groups that allow a zone.
    "CREATE INDEX IF NOT EXISTS grp_zone_zone ON grp_zone (zone, grp)",
    // Zone populations are counted on every zone read and access decision.
    "CREATE INDEX IF NOT EXISTS user_cur_position ON user (cur_position)",
    // The scenarios of a trigger are looked up on every decision and event.
    "CREATE INDEX IF NOT EXISTS scenario_trigger ON scenario (type, trigger_source, trigger_id)",
    // The scenarios of a schedule, on every schedule change.
    "CREATE INDEX IF NOT EXISTS scenario_schedule_schedule ON scenario_schedule (schedule, scenario)",
};

// Both columns are in kTables too. On a new database the table already has them and ALTER fails;
// where the user table predates passwd, its CREATE is skipped and ALTER adds the column with '' in
// the existing rows. SQLite has no IF NOT EXISTS for ADD, so failing is the normal case. Keep type
// and default equal to those in kTables, or old and new databases will differ.
constexpr const char *kMigrations[] = {
    "ALTER TABLE user ADD passwd TEXT DEFAULT ''",
    "ALTER TABLE rem ADD online INTEGER DEFAULT 0",
};

// One text of seven statements, each closed by its own semicolon. The memdb. prefix is needed on
// every name: without it SQLite would create the table in the main database. The primary keys
// allow one row per object, so a REPLACE INTO overwrites the last state instead of adding a row;
// rem_passage_flag is keyed by rem and io together.
constexpr const char *kMemdb =
    "CREATE TABLE IF NOT EXISTS memdb.passage_state (passage INTEGER PRIMARY KEY NOT NULL, state INTEGER, "
    "obstacle_state INTEGER);"
    "CREATE TABLE IF NOT EXISTS memdb.io_connection_state (io_connection INTEGER PRIMARY KEY NOT NULL, "
    "state INTEGER);"
    "CREATE TABLE IF NOT EXISTS memdb.reader_last_scanned_code (reader INTEGER PRIMARY KEY NOT NULL, "
    "timestamp INTEGER, code_type INTEGER, code TEXT, car_id TEXT);"
    "CREATE TABLE IF NOT EXISTS memdb.printer_state (printer INTEGER PRIMARY KEY NOT NULL, "
    "last_print_time INTEGER DEFAULT 0, busy INTEGER DEFAULT 0, printed_during_condition_input INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS memdb.rem_state (rem INTEGER PRIMARY KEY NOT NULL, in1 INTEGER DEFAULT 0, "
    "in2 INTEGER DEFAULT 0, out1 INTEGER DEFAULT 0, out2 INTEGER DEFAULT 0, last_heartbeat_time INTEGER DEFAULT 0, "
    "last_heartbeat_value INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS memdb.rem_passage_flag (rem INTEGER NOT NULL, io INTEGER NOT NULL, time INTEGER, "
    "object_type INTEGER, object_id INTEGER, action INTEGER, module_id TEXT, aux_port INTEGER, state INTEGER, "
    "PRIMARY KEY (rem, io));"
    "CREATE TABLE IF NOT EXISTS memdb.module_state (id TEXT PRIMARY KEY NOT NULL, current_version INTEGER DEFAULT 0, "
    "ota_state INTEGER DEFAULT 0, target_version INTEGER DEFAULT 0, steps INTEGER DEFAULT 0);";

// Empties three of the seven memdb tables; printer_state, rem_state, rem_passage_flag and
// module_state keep their rows. A new volatile table is reset only when a DELETE for it is added
// here.
constexpr const char *kVolatileReset =
    "DELETE FROM memdb.passage_state;DELETE FROM memdb.io_connection_state;DELETE FROM "
    "memdb.reader_last_scanned_code;";

} // namespace

// The name passed here must match the prefix written into kMemdb and kVolatileReset. Nothing is
// logged on failure, so the caller has to do it.
bool schema_attach_memdb() {
    // The database link reports a failure with the status left here.
    return mdbp_sql_attach_memdb("memdb", kMemdb) != 0;
}

// True means that tables and seeds were committed and that each migration could be prepared. How a
// migration or an index ran is not part of the result: on a new database both ALTER statements
// fail and this still returns true.
bool schema_create() {
    DbTransaction transaction;
    // Tables are added before the seeds because a seed needs its table to exist when it runs.
    // Sharing one transaction means a failure cannot leave new tables behind without their seed
    // rows.
    for (const char *sql : kTables)
        transaction.add(sql);
    for (const char *sql : kSeeds)
        transaction.add(sql);
    // Covers a statement that could not be added as well as a transaction that failed. Going on
    // would run ALTER and CREATE INDEX on tables that may not exist.
    if (!transaction.run())
        return false;
    bool prepared = true;
    // Migrations stay out of the transaction above: an expected duplicate column error inside it
    // would undo the tables and seeds as well.
    for (const char *sql : kMigrations) {
        // Run below through the library call instead of DbStatement::run(), which would log the
        // expected failure as an error at each start.
        DbStatement migration(sql);
        if (!migration.ok()) {
            // Remembered instead of returned at once, so that the remaining migrations and the
            // indexes still get their attempt.
            prepared = false;
            continue;
        }
        // Fails with a duplicate column wherever the column is there already.
        mdbp_sql_run_statement(migration.get());
    }
    // After the migrations, each on its own: a database of an older layout
    // that lacks an indexed column must still start; its lookups are only
    // slower (the failure is logged).
    for (const char *sql : kIndexes) {
        DbStatement index(sql);
        // run() returns false by itself for a statement that was not prepared, so no ok() test is
        // needed. Its result is dropped: a missing index does not change what schema_create()
        // returns.
        index.run();
    }
    return prepared;
}

// Uses the local connection, so the states held by other modules are not touched.
bool schema_reset_volatile() { return db_local_query(kVolatileReset); }

// Returns the static array itself: the pointer stays valid for the whole run and must not be
// freed. The array has no null entry at its end, so a loop has to stop at count.
const char *const *schema_table_statements(int &count) {
    count = static_cast<int>(std::size(kTables));
    return kTables;
}

// For use after the table statements, since each seed inserts into one of those tables. The order
// among the seeds does not matter.
const char *const *schema_seed_statements(int &count) {
    count = static_cast<int>(std::size(kSeeds));
    return kSeeds;
}

// A database just built from schema_table_statements() has both columns already, so these
// statements fail there and the caller must accept that, as schema_create() does.
const char *const *schema_migration_statements(int &count) {
    count = static_cast<int>(std::size(kMigrations));
    return kMigrations;
}

// Needs a database attached as memdb and a call that runs several statements from one text. With
// SQLite itself, sqlite3_exec() does so, while a single sqlite3_prepare_v2() compiles only the
// first.
const char *schema_memdb_statements() { return kMemdb; }

// Also several statements in one text, to be run once the kMemdb tables exist.
const char *schema_volatile_reset_statement() { return kVolatileReset; }
