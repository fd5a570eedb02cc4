// The module endpoints over the real HTTP server and database daemons: the
// module objects of the controller members, the body checks of an add, the
// member calls through the database daemon, and moving every object of one
// module to another.
#include "db_test_support.hpp"
#include "family_client.h"

#include "dblink/members.h"
#include "modules/module_routes.h"

#include <libmdbp/member.h>
#include <libmdbp/sql.h>
#include <libtul/serv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Starts one HTTP server for the whole test process, on the first call: the routes are registered
// before the server starts, and a failed start yields port 0. The tests send real requests to it
// and compare the JSON, the log and the tables afterwards. Where a test installs fed_members,
// member reads see g_members instead of the cluster's list, while add, rename and delete still go
// to the database daemon. The fixture empties that list before each test and removes the
// replacement source after it.
uint16_t family_server_port() {
    static const uint16_t port = [] {
        modules_register_rest_routes();
        modules_register_ws_routes();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace {

// The member list the daemon's calls see in place of the cluster's.
std::vector<mdbp_member> g_members;
// Set to make the next member read fail as a whole; SetUp clears it again.
bool g_members_fail = false;

// Follows the contract of a member source: the handler is called once per member, and the result
// is 1 for success or 0 for failure. Nothing locks the vector, so tests change it only between
// requests, never while one is being answered.
int fed_members(mdbp_member_handler handler, void *arg) {
    if (g_members_fail)
        return 0;
    for (const mdbp_member &m : g_members)
        handler(&m, arg);
    return 1;
}

// Fields that no test varies get fixed values here, so the expected texts in the listing test must
// change along with them.
mdbp_member make_member(const char *hostname, const char *name, bool online) {
    // Zeroed first because strncpy adds no terminator when it fills its limit; the last byte of
    // each array, which is never copied to, stays zero.
    mdbp_member m{};
    std::strncpy(m.hostname, hostname, sizeof m.hostname - 1);
    std::strncpy(m.name, name, sizeof m.name - 1);
    std::strncpy(m.serialno, "SN42", sizeof m.serialno - 1);
    std::strncpy(m.address, "10.1.2.3", sizeof m.address - 1);
    m.ping_time = 12;
    m.online = online;
    m.role = 2;
    m.term = 7;
    // This is 2^32 + 3, so a cut to 32 bits anywhere on the way to the JSON would show up as 3.
    m.log_index = 4294967299;
    m.port = 5301;
    m.connection_method = MDBP_CONNECTION_BROKER;
    m.resolve_mechanism = MDBP_RESOLVE_DNS;
    return m;
}

// The value is borrowed from the object and must not be released or used after it. Null covers a
// null object, an absent key and a JSON null alike.
json_object *get(json_object *object, const char *key) {
    json_object *value = nullptr;
    return object != nullptr && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// Numbers and booleans come back as text too, so 5301 reads as "5301" and one table can compare
// fields of every type. It cannot tell a number from a string; compact can.
std::string text(json_object *object, const char *key) {
    json_object *value = get(object, key);
    return value != nullptr ? json_object_get_string(value) : "<absent>";
}

// Prints without spaces and keeps the quotes, so an id written as "11" differs from the number 11.
// The result is copied out of the buffer that json-c keeps inside the value.
std::string compact(json_object *value) {
    return value != nullptr ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN) : "<absent>";
}

// json-c walks an object in the order of insertion, so comparing the result checks the order of
// the keys as well as their names. Anything but an object gives an empty list.
std::vector<std::string> keys_of(json_object *object) {
    std::vector<std::string> keys;
    if (json_object_is_type(object, json_type_object)) {
        json_object_object_foreach(object, key, value) {
            (void)value;
            keys.emplace_back(key);
        }
    }
    return keys;
}

class ModuleRoutes : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // setup would go on with no working database.
        if (HasFatalFailure())
            return;
        // The first test to get here starts the server; later ones receive the same port.
        ASSERT_NE(family_server_port(), 0);
        g_members.clear();
        g_members_fail = false;
    }
    void TearDown() override {
        // The source and the cached count belong to the process, not to the fixture. Left in
        // place, they would feed this test's members or its count to the next test.
        members_set_status_source(nullptr);
        members_controller_count_drop();
        AccessDbTest::TearDown();
    }

    // The code as text, or "<absent>" when the answer carries none. In these tests "20" is a
    // missing or unknown parameter, "21" a bad value and "30" a failed cluster or database call.
    static std::string err_of(const HttpAnswer &answer) { return text(answer.json.get(), "err"); }
};

// The host name on the next line holds the same two halves separated by a dot, and the listing
// must turn it back into this id. The other id has the other board, so both rows of the port table
// are covered.
constexpr const char *kLocal = "00a1b2c1orvhw002";
constexpr const char *kLocalHost = "00a1b2c1.orvhw002.nimbra.local";
constexpr const char *kOther = "00ffee01orvhw001";

// Fills the member list, the heartbeat table and the device tables, then checks one listing
// against all of them. The first controller has a value everywhere, while the second has no
// heartbeat and shows the defaults.
TEST_F(ModuleRoutes, AllListsTheControllerMembersWithTheirStatePortsAndDevices) {
    members_set_status_source(fed_members);
    // The member in the middle is online but no controller, so it must vanish without disturbing
    // the order of the other two.
    g_members = {make_member(kLocalHost, "Front", true), make_member("mod-a", "Not a controller", true),
                 make_member("00ffee01.orvhw001.nimbra.local", "Back", false)};
    // memdb is local: the heartbeat row goes in on this connection.
    mdbp_statement st{};
    // Both versions lie above 32 bits: 4294967296 is 2^32 and would be cut to 0, and 4294967297
    // would be cut to 1.
    ASSERT_TRUE(mdbp_sql_prepare_statement(&st, "REPLACE INTO memdb.module_state (id, current_version, ota_state, "
                                                "target_version, steps) VALUES (?, 4294967296, 3, 4294967297, 9)"));
    ASSERT_TRUE(mdbp_sql_bind_text(&st, 1, kLocal));
    ASSERT_TRUE(mdbp_sql_local_run_prepared_statement(&st, nullptr, nullptr));
    mdbp_free_statement(&st);

    const std::string m = std::string("'") + kLocal + "'";
    // One door spread over two modules: the open output on port 2 and the opened input on port 3
    // belong to the first, the closed input on port 1 to the other. The close output names the
    // first module, but its port is -1, so it must not be listed.
    ASSERT_TRUE(run("INSERT INTO passage (id, name, out_open_moduleid, out_open_io, in_opened_moduleid, in_opened_io, "
                    "in_closed_moduleid, in_closed_io, out_close_moduleid, out_close_io) VALUES (11, 'Door', " +
                    m + ", 2, " + m + ", 3, '" + kOther + "', 1, " + m + ", -1)"));
    // Type 1 is expected back as ctype 0, a relay, and type 2 as ctype 1, an input.
    ASSERT_TRUE(run("INSERT INTO io_connection (id, name, moduleid, io, type) VALUES (21, 'Siren', " + m +
                    ", 4, 1), (22, 'Button', " + m + ", 1, 2), (23, 'Elsewhere', '" + kOther + "', 2, 1)"));
    // The connection of a reader is not its port kind; the listing has to translate it. Expected
    // are 5 to ctype 5, 7 to 6, 2 to 4, 6 to 3 and 1 to 2, while connection 8 uses no port and
    // drops the reader.
    ASSERT_TRUE(run("INSERT INTO reader (id, name, moduleid, connection, port) VALUES (31, 'Badge', " + m +
                    ", 5, 2), (32, 'Keys', " + m + ", 7, 1), (33, 'Wieg', " + m + ", 2, 1), (34, 'Bus', " + m +
                    ", 6, 1), (35, 'Scanner', " + m + ", 1, 2), (36, 'Camera', " + m + ", 8, 1)"));

    HttpAnswer answer = http("GET", "/apiv1/module/all");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(json_object_is_type(answer.json.get(), json_type_array)) << answer.body;
    ASSERT_EQ(json_object_array_length(answer.json.get()), 2u) << answer.body;
    json_object *local = json_object_array_get_idx(answer.json.get(), 0);
    json_object *other = json_object_array_get_idx(answer.json.get(), 1);

    // The order matters, since the vectors are compared element by element. Both modules must have
    // the same keys, heartbeat or not.
    const std::vector<std::string> keys = {"type",
                                           "hostname",
                                           "moduleid",
                                           "serialno",
                                           "ota_version",
                                           "ota_state",
                                           "ota_target_version",
                                           "ota_steps",
                                           "name",
                                           "address",
                                           "ping_time",
                                           "online",
                                           "role",
                                           "term",
                                           "log_index",
                                           "port",
                                           "connection_method",
                                           "resolve_mechanism",
                                           "connections",
                                           "devices"};
    EXPECT_EQ(keys_of(local), keys);
    EXPECT_EQ(keys_of(other), keys);

    struct Field {
        const char *key;
        const char *local;
        const char *other;
    };
    // Only the first module has a heartbeat row, so the four ota fields of the other one must read
    // 0 and still be present.
    for (const Field &f :
         {Field{"type", "orvhw002", "orvhw001"}, Field{"hostname", kLocalHost, "00ffee01.orvhw001.nimbra.local"},
          Field{"moduleid", kLocal, kOther}, Field{"serialno", "SN42", "SN42"}, Field{"ota_version", "4294967296", "0"},
          Field{"ota_state", "3", "0"}, Field{"ota_target_version", "4294967297", "0"}, Field{"ota_steps", "9", "0"},
          Field{"name", "Front", "Back"}, Field{"online", "true", "false"},
          Field{"log_index", "4294967299", "4294967299"}, Field{"port", "5301", "5301"},
          Field{"connection_method", "1", "1"}, Field{"resolve_mechanism", "1", "1"}}) {
        SCOPED_TRACE(f.key);
        EXPECT_EQ(text(local, f.key), f.local);
        EXPECT_EQ(text(other, f.key), f.other);
    }
    // Compared as text, so the order of the kinds and the numbering from 1 are checked too.
    EXPECT_EQ(compact(get(local, "connections")),
              R"({"input":[1,2,3,4],"relay":[1,2,3,4],"serial":[1,2],"can":[1],"wiegand":[1,2],"m40":[1,2],)"
              R"("m50":[1,2]})");
    // Kinds that this board lacks appear as empty lists, not as absent keys.
    EXPECT_EQ(compact(get(other, "connections")),
              R"({"input":[1,2,3,4,5,6],"relay":[1,2,3,4,5,6],"serial":[1],"can":[],"wiegand":[],"m40":[],"m50":[]})");

    // Unassigned ports (-1), other modules' objects and readers that use no
    // port of the module are not its devices.
    EXPECT_EQ(compact(get(local, "devices")),
              R"([{"type":"passage","ctype":0,"conn":2,"id":"11","name":"Door"},)"
              R"({"type":"passage","ctype":1,"conn":3,"id":"11","name":"Door"},)"
              R"({"type":"io_connection","ctype":0,"conn":4,"id":"21","name":"Siren"},)"
              R"({"type":"io_connection","ctype":1,"conn":1,"id":"22","name":"Button"},)"
              R"({"type":"reader","ctype":5,"conn":2,"id":"31","name":"Badge"},)"
              R"({"type":"reader","ctype":6,"conn":1,"id":"32","name":"Keys"},)"
              R"({"type":"reader","ctype":4,"conn":1,"id":"33","name":"Wieg"},)"
              R"({"type":"reader","ctype":3,"conn":1,"id":"34","name":"Bus"},)"
              R"({"type":"reader","ctype":2,"conn":2,"id":"35","name":"Scanner"}])");
    // The door shows up here as well, with just the one port that names this module.
    EXPECT_EQ(compact(get(other, "devices")),
              R"([{"type":"passage","ctype":1,"conn":1,"id":"11","name":"Door"},)"
              R"({"type":"io_connection","ctype":0,"conn":2,"id":"23","name":"Elsewhere"}])");

    // With the member read failing, the answer must be a database error and not an empty list.
    g_members_fail = true;
    EXPECT_EQ(err_of(http("GET", "/apiv1/module/all")), "30");
}

// Installs no member source, so the listing goes through the cluster's own member list.
TEST_F(ModuleRoutes, AllFromTheRealMemberListHasNoControllerInAGroupOfOneTestHost) {
    // The test daemons' only member is "mod-a", which is no controller.
    HttpAnswer answer = http("GET", "/apiv1/module/all");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The exact body shows that no controllers means an empty array, not null and not the default
    // response object.
    EXPECT_EQ(answer.body, "[]");
}

// Each body has a single fault, so the code in the answer can only come from the check meant for
// it.
TEST_F(ModuleRoutes, NewRefusesIncompleteOrUnknownBodiesBeforeAskingTheCluster) {
    struct Case {
        const char *body;
        const char *err;
        // Empty where the log is not checked.
        const char *logged;
    };
    // The values sit just past the limits: methods -1 and 2 surround the valid 0 and 1, and
    // mechanism 4 follows the highest one. The port given as the text "2002" counts as missing
    // because it is not converted, whereas 70000 is a readable number and so gives "21".
    const Case cases[] = {
        {R"({"name":"B","hostname":"h","port":2002,"connection_method":0,"resolve_mechanism":0})", "20",
         "The 'resolved_address' parameter is required when using the static resolve mechanism\n"},
        {R"({"name":"B","hostname":"h","port":2002,"connection_method":2,"resolve_mechanism":1})", "20",
         "Connection method 2 is unknown\n"},
        {R"({"name":"B","hostname":"h","port":2002,"connection_method":-1,"resolve_mechanism":1})", "20",
         "Connection method -1 is unknown\n"},
        {R"({"name":"B","hostname":"h","port":2002,"connection_method":1,"resolve_mechanism":4})", "20",
         "Resolve mechanism 4 is unknown\n"},
        {R"({"hostname":"h","port":2002,"connection_method":0,"resolve_mechanism":1})", "20", ""},
        {R"({"name":"B","port":2002,"connection_method":0,"resolve_mechanism":1})", "20", ""},
        {R"({"name":"B","hostname":"h","connection_method":0,"resolve_mechanism":1})", "20", ""},
        {R"({"name":"B","hostname":"h","port":"2002","connection_method":0,"resolve_mechanism":1})", "20", ""},
        {R"({"name":"B","hostname":"h","port":2002,"resolve_mechanism":1})", "20", ""},
        {R"({"name":"B","hostname":"h","port":2002,"connection_method":0})", "20", ""},
        {R"({"name":"B","hostname":"h","port":70000,"connection_method":0,"resolve_mechanism":1})", "21", ""},
        {R"({"name":"B","hostname":"","port":2002,"connection_method":0,"resolve_mechanism":1})", "21",
         "The 'hostname' parameter of a new module is empty\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        HttpAnswer answer = http("POST", "/apiv1/module/new", c.body);
        EXPECT_EQ(err_of(answer), c.err) << answer.body;
        EXPECT_EQ(answer.status, 400);
        if (*c.logged) {
            EXPECT_NE(log_text().find(c.logged), std::string::npos);
        }
    }
    // module_new logs this line whenever the cluster refuses an add, so its absence shows that no
    // such refused call was made.
    EXPECT_EQ(log_text().find("Error adding member to the cluster"), std::string::npos);
}

// Uses the cached count as a probe. The fed list is changed behind its back, and the count follows
// only after a handler has dropped it.
TEST_F(ModuleRoutes, MemberCallsGoThroughTheDatabaseDaemonAndDropTheCount) {
    // A counted cluster of one controller; every add or delete, whatever
    // its outcome, makes the next count read the list again.
    members_set_status_source(fed_members);
    g_members = {make_member(kLocalHost, "Front", true)};
    int count = 0;
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 1);
    // Two controllers are now in the list, yet the count must stay 1, which proves that it comes
    // from the cache.
    g_members.push_back(make_member("00ffee01.orvhw001.nimbra.local", "Back", true));
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 1) << "kept until dropped";

    // The host name is the test daemons' real member, not one from the fed list, because a rename
    // goes to the daemon.
    HttpAnswer renamed = http("PUT", "/apiv1/module/update", R"({"hostname":"mod-a","name":"Renamed"})");
    EXPECT_EQ(renamed.status, 200) << renamed.body;

    // Nobody listens on the new module's port: the cluster refuses it.
    HttpAnswer added = http("POST", "/apiv1/module/new",
                            R"({"name":"Back","hostname":"00ffee01.orvhw001.nimbra.local","port":1,)"
                            R"("connection_method":0,"resolve_mechanism":0,"resolved_address":"127.0.0.1"})");
    EXPECT_EQ(err_of(added), "30") << added.body;
    EXPECT_NE(log_text().find("Error adding member to the cluster ("), std::string::npos);
    // Rises from 1 to 2 although the add failed: the handler drops the count whatever the outcome.
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 2);

    // Each body lacks one of the two required fields.
    for (const char *body : {R"({"name":"x"})", R"({"hostname":"mod-a"})"})
        EXPECT_EQ(err_of(http("PUT", "/apiv1/module/update", body)), "20") << body;
    // Refused while reading the body, so this request never reaches the drop of the count.
    EXPECT_EQ(err_of(http("DELETE", "/apiv1/module/delete", "{}")), "20");

    // Without the database daemon the delete fails at once, and still
    // drops the count.
    EXPECT_TRUE(daemons_.stop().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Takes the second controller out again, so the count can return to 1 only if the failed
    // delete below drops the cached 2. The fed list does not need the daemon, so counting still
    // works with it stopped.
    g_members.pop_back();
    HttpAnswer deleted = http("DELETE", "/apiv1/module/delete", R"({"hostname":"00ffee01.orvhw001.nimbra.local"})");
    EXPECT_EQ(err_of(deleted), "30") << deleted.body;
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 1);
    // The same rename succeeded earlier in this test; only the stopped daemon makes it fail now.
    HttpAnswer renamed_offline = http("PUT", "/apiv1/module/update", R"({"hostname":"mod-a","name":"Again"})");
    EXPECT_EQ(err_of(renamed_offline), "30") << renamed_offline.body;
}

// Gives each table one row with the old id and one with another id, so that both a missed column
// and a change too many would show.
TEST_F(ModuleRoutes, ReplaceMovesEveryModuleColumnOfTheOldIdInOneGo) {
    const std::string o = std::string("'") + kLocal + "'";
    const std::string k = std::string("'") + kOther + "'";
    // The first row has the old id in all seven module columns. The second mixes it with the other
    // id and with empty text, neither of which may change.
    ASSERT_TRUE(run("INSERT INTO passage (id, name, out_pulse_moduleid, out_open_moduleid, out_stop_moduleid, "
                    "out_close_moduleid, in_opened_moduleid, in_closed_moduleid, in_obstacle_moduleid) VALUES "
                    "(1, 'all', " +
                    o + "," + o + "," + o + "," + o + "," + o + "," + o + "," + o +
                    "), "
                    "(2, 'mixed', " +
                    o + "," + k + ",''," + o + "," + k + ",''," + o + ")"));
    ASSERT_TRUE(run("INSERT INTO reader (id, name, moduleid) VALUES (1, 'r1', " + o + "), (2, 'r2', " + k + ")"));
    ASSERT_TRUE(
        run("INSERT INTO io_connection (id, name, moduleid) VALUES (1, 'c1', " + o + "), (2, 'c2', " + k + ")"));
    ASSERT_TRUE(run("INSERT INTO printer (id, name, moduleid) VALUES (1, 'p1', " + o + "), (2, 'p2', " + k + ")"));
    ASSERT_TRUE(
        run("INSERT INTO rem (id, name, moduleid, serial) VALUES (1, 'm1', " + o + ", 1), (2, 'm2', " + k + ", 2)"));

    // An id that no row holds yet, so every place where it turns up afterwards was written by the
    // replace.
    const std::string fresh = "00beef99orvhw002";
    HttpAnswer answer =
        http("POST", "/apiv1/module/replace",
             ("{\"old_module\":\"" + std::string(kLocal) + "\",\"new_module\":\"" + fresh + "\"}").c_str());
    ASSERT_EQ(answer.status, 200) << answer.body;

    const std::string n = fresh, x = kOther;
    using Rows = std::vector<std::vector<std::string>>;
    // Expected is the inserted pattern with the new id wherever the old one stood; the other id
    // and the empty texts stay in their columns.
    EXPECT_EQ(rows("SELECT out_pulse_moduleid, out_open_moduleid, out_stop_moduleid, out_close_moduleid, "
                   "in_opened_moduleid, in_closed_moduleid, in_obstacle_moduleid FROM passage ORDER BY id",
                   7),
              (Rows{{n, n, n, n, n, n, n}, {n, x, "", n, x, "", n}}));
    // These tables have a single module column, so one loop covers them: the first row moves and
    // the second stays.
    for (const char *table : {"reader", "io_connection", "printer", "rem"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(std::string("SELECT moduleid FROM ") + table + " ORDER BY id", 1), (Rows{{n}, {x}}));
    }

    // Ids of any other length are refused and change nothing.
    for (const char *body : {R"({"old_module":"00beef99orvhw002"})", R"({"new_module":"00beef99orvhw002"})",
                             R"({"old_module":"00beef99orvhw002","new_module":"00beef99orvhw00"})",
                             R"({"old_module":"00beef99orvhw002","new_module":"00beef99orvhw0022"})",
                             R"({"old_module":"","new_module":"00a1b2c1orvhw002"})",
                             R"({"old_module":16,"new_module":"00a1b2c1orvhw002"})"}) {
        // The bodies cover an absent id on either side, lengths of 15, 17 and 0, and a number in
        // place of text.
        SCOPED_TRACE(body);
        HttpAnswer refused = http("POST", "/apiv1/module/replace", body);
        EXPECT_EQ(err_of(refused), "20") << refused.body;
    }
    // Only the first reader was moved to this id. Most of the refused bodies name it as the old
    // module, so a replace that went through would have taken it away and left 0.
    EXPECT_EQ(number("SELECT COUNT(*) FROM reader WHERE moduleid = '" + fresh + "'"), 1);
}

} // namespace
