// Passages and I/O connections on the real database daemons: what the data
// layer writes, and what the actions, inputs, schedules and start-up do
// with the stored rows.
#include "olep_capture.h"

#include "db_test_support.hpp"

#include "access/eventlog.h"
#include "access/io_connections.h"
#include "access/passages.h"
#include "access/passages_json.h"
#include "db/io_connection_db.h"
#include "db/passage_db.h"
#include "db/reader_db.h"
#include "db/schedule_db.h"

#include <libmdbp/client.h>
#include <libmdbp/log.h>
#include <libmdbp/uid.h>
#include <libtul/handles.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using passage_test::captured;
using passage_test::kLocalModule;
using passage_test::kOtherModule;

// The tables each SQL event of the database daemon touched.
struct SqlEvents {
    // Guards events; the handler fills the list while the test waits on changed, so both sides
    // take it.
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per event. A multiset keeps repeated names, so a transaction that touches two
    // reader rows shows "reader" twice.
    std::vector<std::multiset<std::string>> events;
};
// A function-local static gives the handler and the test the same instance without passing it
// through the handler's user argument, which is registered as null.
SqlEvents &sql_events() {
    static SqlEvents instance;
    return instance;
}

void record_sql_event(const mdbp_sql_event *event, void *) {
    std::multiset<std::string> tables;
    // The table names are copied into strings owned by the test, so nothing stored here points
    // into the event after the handler returns.
    for (uint32_t i = 0; i < event->operation_count; ++i)
        tables.insert(event->operations[i].table);
    std::lock_guard lock(sql_events().mutex);
    sql_events().events.push_back(std::move(tables));
    sql_events().changed.notify_all();
}

class PassageDb : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so it has to be checked
        // here before going on with a database that may not be up.
        if (HasFatalFailure())
            return;
        // The board and the capture are process-wide, so each test starts by replacing what the
        // one before it left: an empty board on which every state reads false, and no messages.
        passage_test::install_board({});
        passage_test::capture_olep();
    }

    static std::string text(const std::string &sql) {
        auto found = rows(sql, 1);
        return found.empty() ? "<none>" : found[0][0];
    }

    static std::string id_text(int64_t id) { return std::to_string(id); }
};

// Builds an unsaved reader on this module. The id is not set here; tests read it from the record
// after the create call has filled it in.
ReaderRecord reader(const std::string &name) {
    ReaderRecord r;
    r.name = name;
    r.moduleid = kLocalModule;
    r.type = 4;
    r.port = 2;
    return r;
}

// Builds an unsaved passage whose wiring the tests below count on: open output 2 and inputs 1 and
// 2 on this module, obstacle input 3 on the other one. The pulse, stop and close outputs are left
// unset, and tests that need them add their own.
PassageRecord passage(const std::string &name) {
    PassageRecord p;
    p.name = name;
    p.out_open = {kLocalModule, 2, 400};
    p.in_opened = {kLocalModule, 1};
    p.in_closed = {kLocalModule, 2};
    p.in_obstacle = {kOtherModule, 3};
    return p;
}

// Returns the keys in the order json-c iterates them, which is the order they were added, so
// comparing the result checks the order of the fields as well as their names.
std::vector<std::string> keys_of(json_object *object) {
    std::vector<std::string> keys;
    json_object_object_foreach(object, key, value) {
        (void)value;
        keys.emplace_back(key);
    }
    return keys;
}

TEST_F(PassageDb, CreateWritesItsReadersInTheSameTransaction) {
    ReaderRecord existing = reader("old reader");
    ASSERT_TRUE(db_reader_create(existing));
    {
        // The event list outlives a single test run, so it is emptied before the handler starts
        // adding to it.
        std::lock_guard lock(sql_events().mutex);
        sql_events().events.clear();
    }
    // An event for the old reader that still arrives after this point does no harm, because the
    // wait below looks only for an event that touched the passage table.
    mdbp_client_set_sql_event_handler(record_sql_event, nullptr);

    PassageRecord p = passage("front door");
    // Mixes a reader that already has a row with one that has none. The create call must attach
    // the first and insert the second, and it writes the new id back into p.readers.
    p.readers = {existing, reader("new reader")};
    ASSERT_TRUE(db_passage_create(p));
    const int64_t created_reader = p.readers[1].id;
    EXPECT_NE(created_reader, 0);

    // One change set carries the passage and both readers.
    std::unique_lock lock(sql_events().mutex);
    // Events are delivered apart from the create call, so the test waits up to ten seconds. The
    // predicate runs with the mutex held and rescans the whole list at each wake-up, which also
    // covers an event that came in before the wait began.
    const bool seen = sql_events().changed.wait_for(lock, std::chrono::seconds(10), [] {
        for (const auto &tables : sql_events().events)
            if (tables.count("passage") == 1)
                return true;
        return false;
    });
    ASSERT_TRUE(seen);
    std::multiset<std::string> with_passage;
    for (const auto &tables : sql_events().events)
        if (tables.count("passage") == 1)
            with_passage = tables;
    // The mutex is released before the handler is removed, because a handler running at that
    // moment needs it to finish.
    lock.unlock();
    mdbp_client_set_sql_event_handler(nullptr, nullptr);
    // One passage operation and one per reader. If the readers were written in a transaction of
    // their own, this set would hold "passage" alone.
    EXPECT_EQ(with_passage, (std::multiset<std::string>{"passage", "reader", "reader"}));

    PassageRecord read;
    ASSERT_TRUE(db_passage_get(p.id, read));
    ASSERT_EQ(read.readers.size(), 2u);
    // Readers are expected back sorted by name rather than in the order they were given: "new
    // reader" comes before "old reader", although the old one was first in the list.
    EXPECT_EQ(read.readers[0].name, "new reader");
    EXPECT_EQ(read.readers[1].id, existing.id);
    for (const ReaderRecord &r : read.readers)
        EXPECT_EQ(r.passage, p.id);
    EXPECT_EQ(read.state, PASSAGE_STATE_UNKNOWN);
    EXPECT_FALSE(read.activated);

    tul::JsonPtr json(passage_to_json(read));
    // The whole key list is compared, so adding, renaming or moving a field in passage_to_json
    // fails here until the list is changed with it.
    EXPECT_EQ(keys_of(json.get()),
              (std::vector<std::string>{"id", "name", "zone_1", "zone_2", "direction", "type", "activated",
                                        "apb_active", "state", "obstacle_state", "out_pulse", "out_open", "out_stop",
                                        "out_close", "in_opened", "in_closed", "in_obstacle", "readers"}));
    // The passage was created without a zone, yet zone_1 is still a complete object with a name of
    // its own and not null.
    json_object *zone = access_json::member(json.get(), "zone_1");
    EXPECT_EQ(keys_of(zone), (std::vector<std::string>{"id", "name", "max_users", "population", "population_offset"}));
    EXPECT_STREQ(json_object_get_string(access_json::member(zone, "name")), "Uncontrolled");
    json_object *pulse = access_json::member(json.get(), "out_pulse");
    EXPECT_EQ(keys_of(pulse), (std::vector<std::string>{"installed", "moduleid", "io", "pulse_time"}));
    // out_pulse was never set, so it is reported as not installed but keeps all its keys. out_open
    // has a module and an output number and counts as installed.
    EXPECT_FALSE(json_object_get_boolean(access_json::member(pulse, "installed")));
    EXPECT_TRUE(json_object_get_boolean(access_json::member(access_json::member(json.get(), "out_open"), "installed")));
    json_object *first_reader = json_object_array_get_idx(access_json::member(json.get(), "readers"), 0);
    EXPECT_EQ(keys_of(first_reader),
              (std::vector<std::string>{"id", "name", "moduleid", "passage", "zone", "type", "connection", "port",
                                        "address", "baudrate", "arm_input", "disarm_after_scan",
                                        "scan_allowed_input", "enable_buzzer", "ticket_template", "last_scan"}));
}

// Covers three cases in one update: a stored reader that is listed, a new reader that is listed,
// and a stored reader that the list leaves out.
TEST_F(PassageDb, UpdateWritesTheListedReadersAndKeepsTheRest) {
    PassageRecord p = passage("gate");
    ReaderRecord kept = reader("kept");
    ReaderRecord listed = reader("listed");
    p.readers = {kept, listed};
    ASSERT_TRUE(db_passage_create(p));
    // This changes the database by id only. The record p is not refreshed, so the update below is
    // made with a copy that does not know about the activation.
    ASSERT_TRUE(db_passage_set_activated(p.id, true));

    p.name = "main gate";
    // The braces copy p.readers[1] before the vector is replaced, so reading from the vector being
    // assigned is fine. The copied reader has its id from the create call, which makes the update
    // change its row; "added" is a new one.
    p.readers = {p.readers[1], reader("added")};
    p.readers[0].name = "renamed";
    ASSERT_TRUE(db_passage_update(p));

    PassageRecord read;
    ASSERT_TRUE(db_passage_get(p.id, read));
    EXPECT_EQ(read.name, "main gate");
    // Activation changes only through its own statement.
    EXPECT_TRUE(read.activated);
    std::vector<std::string> names;
    for (const ReaderRecord &r : read.readers)
        names.push_back(r.name);
    // "kept" was not in the updated list and still belongs to the passage: leaving a reader out of
    // an update does not detach it.
    EXPECT_EQ(names, (std::vector<std::string>{"added", "kept", "renamed"}));
}

// Runs both the single and the list form of the delete. Passage c has no readers, so the list form
// also meets a passage with nothing to detach.
TEST_F(PassageDb, DeleteDetachesReadersAndDropsTheVolatileState) {
    PassageRecord a = passage("a");
    a.readers = {reader("at a")};
    PassageRecord b = passage("b");
    b.readers = {reader("at b")};
    PassageRecord c = passage("c");
    ASSERT_TRUE(db_passage_create(a));
    ASSERT_TRUE(db_passage_create(b));
    ASSERT_TRUE(db_passage_create(c));
    // Gives each passage a row in memdb.passage_state, so that the counts below can show the row
    // going away with its passage.
    for (const PassageRecord *p : {&a, &b, &c})
        ASSERT_TRUE(db_passage_set_state(p->id, PASSAGE_STATE_OPENED, true));

    ASSERT_TRUE(db_passage_delete(a.id));
    EXPECT_EQ(number("SELECT COUNT(*) FROM passage WHERE id = " + id_text(a.id)), 0);
    // Detaching means that the reader's passage column goes back to 0; the row itself stays.
    EXPECT_EQ(number("SELECT passage FROM reader WHERE id = " + id_text(a.readers[0].id)), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.passage_state WHERE passage = " + id_text(a.id)), 0);

    ASSERT_TRUE(db_passage_delete_list({b.id, c.id}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM passage"), 0);
    EXPECT_EQ(number("SELECT passage FROM reader WHERE id = " + id_text(b.readers[0].id)), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.passage_state"), 0);
    // Both readers outlive the passages they were attached to.
    EXPECT_EQ(number("SELECT COUNT(*) FROM reader"), 2);
}

// Both passages use output number 5, but on different modules, so a lookup that ignored the module
// would return both. They share the obstacle input, and only the remote one is activated.
TEST_F(PassageDb, LookupsByOutputAndInput) {
    PassageRecord local = passage("local outputs");
    local.out_pulse = {kLocalModule, 5, 300};
    PassageRecord remote = passage("remote outputs");
    // Only the fields set here move to the other module. The closed input stays on this module and
    // the obstacle input is on the other one for both passages.
    remote.out_open = {kOtherModule, 5, 300};
    remote.out_close = {kOtherModule, 6, 300};
    remote.in_opened = {kOtherModule, 1};
    ASSERT_TRUE(db_passage_create(local));
    ASSERT_TRUE(db_passage_create(remote));
    ASSERT_TRUE(db_passage_set_activated(remote.id, true));

    using Lookup = std::function<bool(const DbSink<PassageRecord> &)>;
    struct Case {
        const char *what;
        Lookup lookup;
        std::vector<std::string> names;
    };
    // Each case names a lookup and the passages it must find. Output 5 on the other module finds
    // "remote outputs" among the activated ones, while output 5 on this module finds nothing
    // there, because "local outputs" was never activated.
    const Case cases[] = {
        {"output on this module", [](auto &s) { return db_passage_list_with_output_on_module(kLocalModule, s); },
         {"local outputs"}},
        {"output on the other module",
         [](auto &s) { return db_passage_list_with_output_on_module(kOtherModule, s); }, {"remote outputs"}},
        {"close output I/O", [](auto &s) { return db_passage_list_with_output(kOtherModule, 6, s); },
         {"remote outputs"}},
        {"pulse output I/O", [](auto &s) { return db_passage_list_with_output(kLocalModule, 5, s); },
         {"local outputs"}},
        {"I/O number on another module", [](auto &s) { return db_passage_list_with_output(kLocalModule, 6, s); }, {}},
        {"activated on an output", [](auto &s) { return db_passage_list_activated_on_output(kOtherModule, 5, s); },
         {"remote outputs"}},
        {"not activated", [](auto &s) { return db_passage_list_activated_on_output(kLocalModule, 5, s); }, {}},
        {"opened input", [](auto &s) { return db_passage_list_with_input(kLocalModule, 1, s); }, {"local outputs"}},
        {"obstacle input", [](auto &s) { return db_passage_list_with_input(kOtherModule, 3, s); },
         {"local outputs", "remote outputs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        ASSERT_TRUE(c.lookup([&](const PassageRecord &p) {
            names.push_back(p.name);
            return true;
        }));
        // The rows are sorted because the test is about which passages match, not about the order
        // they arrive in.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

// Builds an unsaved connection. The tests use type 1 for outputs and type 2 for inputs, and the
// pulse time of 250 comes back as t=250 in the expected cmd/io lines.
IoConnectionRecord io(const std::string &name, const char *module, int type, int number) {
    IoConnectionRecord c;
    c.name = name;
    c.moduleid = module;
    c.type = type;
    c.io = number;
    c.pulse_time = 250;
    return c;
}

// A scenario goes with the output only if both its trigger source and its trigger id point at that
// output.
TEST_F(PassageDb, DeletingAnOutputTakesItsScenarios) {
    IoConnectionRecord out = io("siren", kLocalModule, 1, 4);
    ASSERT_TRUE(db_io_connection_create(out));
    ASSERT_TRUE(db_io_connection_set_state(out.id, true));
    const std::string id = id_text(out.id);
    // Each scenario's id equals its trigger source, so the ids left at the end tell which sources
    // were spared. Sources 12, 13 and 14 go with an output. Source 7 stays even though its trigger
    // id is the same number, since it does not refer to an output.
    for (int source : {12, 13, 14, 7})
        ASSERT_TRUE(run("INSERT INTO scenario (id, name, type, trigger_source, trigger_id) VALUES (" +
                        std::to_string(source) + ", 's', 1, " + std::to_string(source) + ", " + id + ")"));
    // Has a source that belongs to outputs but another trigger id, so it must survive.
    ASSERT_TRUE(run("INSERT INTO scenario (id, name, type, trigger_source, trigger_id) VALUES (99, 'other', 1, 12, 1)"));

    ASSERT_TRUE(db_io_connection_delete(out.id));
    EXPECT_EQ(number("SELECT COUNT(*) FROM io_connection"), 0);
    EXPECT_EQ(rows("SELECT id FROM scenario ORDER BY id", 1),
              (std::vector<std::vector<std::string>>{{"7"}, {"99"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.io_connection_state"), 0);
}

// The mirror case of deleting an output: scenarios of sources 7, 8 and 9 go, and the one with
// source 12 stays despite the matching id. Readers and printers that used the input keep their
// rows and only lose the reference.
TEST_F(PassageDb, DeletingAnInputTakesItsScenariosAndLeavesReadersAndPrinters) {
    IoConnectionRecord in = io("loop", kLocalModule, 2, 1);
    IoConnectionRecord other = io("button", kLocalModule, 2, 2);
    ASSERT_TRUE(db_io_connection_create(in));
    ASSERT_TRUE(db_io_connection_create(other));
    ASSERT_TRUE(db_io_connection_set_state(in.id, true));
    const std::string id = id_text(in.id);
    const std::string other_id = id_text(other.id);
    for (int source : {7, 8, 9, 12})
        ASSERT_TRUE(run("INSERT INTO scenario (id, name, type, trigger_source, trigger_id) VALUES (" +
                        std::to_string(source) + ", 's', 1, " + std::to_string(source) + ", " + id + ")"));
    // One reader refers to the deleted input in both columns, the other refers only to the input
    // that stays.
    ReaderRecord armed = reader("armed");
    armed.arm_input = in.id;
    armed.scan_allowed_input = in.id;
    ReaderRecord untouched = reader("untouched");
    untouched.arm_input = other.id;
    ASSERT_TRUE(db_reader_create(armed));
    ASSERT_TRUE(db_reader_create(untouched));
    ASSERT_TRUE(run("INSERT INTO printer (id, name, print_input, condition_input) VALUES (1, 'p1', " + id + ", " + id +
                    ")"));
    // The second printer uses the deleted input in one column only, which shows that each column
    // is reset on its own: print_input keeps the other input while condition_input becomes 0.
    ASSERT_TRUE(run("INSERT INTO printer (id, name, print_input, condition_input) VALUES (2, 'p2', " + other_id + ", " +
                    id + ")"));

    ASSERT_TRUE(db_io_connection_delete_list({in.id}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM io_connection"), 1);
    EXPECT_EQ(rows("SELECT id FROM scenario", 1), (std::vector<std::vector<std::string>>{{"12"}}));
    EXPECT_EQ(rows("SELECT name, arm_input, scan_allowed_input FROM reader ORDER BY name", 3),
              (std::vector<std::vector<std::string>>{{"armed", "0", "0"}, {"untouched", other_id, "0"}}));
    EXPECT_EQ(rows("SELECT id, print_input, condition_input FROM printer ORDER BY id", 3),
              (std::vector<std::vector<std::string>>{{"1", "0", "0"}, {"2", other_id, "0"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM memdb.io_connection_state"), 0);
    // A connection that is gone deletes nothing more and succeeds.
    EXPECT_TRUE(db_io_connection_delete(in.id));
}

// Each record differs from "scheduled" in what a lookup has to filter on: "plain" has no schedule,
// "input" has the schedule but is not an output, and "remote" sits on the other module.
TEST_F(PassageDb, ConnectionLookups) {
    IoConnectionRecord scheduled = io("scheduled", kLocalModule, 1, 1);
    scheduled.schedule = 42;
    IoConnectionRecord plain = io("plain", kLocalModule, 1, 2);
    IoConnectionRecord input = io("input", kLocalModule, 2, 2);
    input.schedule = 42;
    IoConnectionRecord remote = io("remote", kOtherModule, 1, 1);
    remote.schedule = 42;
    for (IoConnectionRecord *c : {&scheduled, &plain, &input, &remote})
        ASSERT_TRUE(db_io_connection_create(*c));

    auto names = [](const std::function<bool(const DbSink<IoConnectionRecord> &)> &lookup) {
        std::vector<std::string> found;
        // EXPECT is used because the lambda returns a value, and the fatal ASSERT macros work only
        // in functions that return void.
        EXPECT_TRUE(lookup([&](const IoConnectionRecord &c) {
            found.push_back(c.name);
            return true;
        }));
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names([](auto &s) { return db_io_connection_list_of_module(kLocalModule, s); }),
              (std::vector<std::string>{"input", "plain", "scheduled"}));
    EXPECT_EQ(names([](auto &s) { return db_io_connection_list_of_other_modules(kLocalModule, s); }),
              (std::vector<std::string>{"remote"}));
    EXPECT_EQ(names([](auto &s) { return db_io_connection_list_scheduled_outputs(kLocalModule, s); }),
              (std::vector<std::string>{"scheduled"}));
    EXPECT_EQ(names([](auto &s) { return db_io_connection_list_outputs_of_schedule(kLocalModule, 42, s); }),
              (std::vector<std::string>{"scheduled"}));
    EXPECT_EQ(names([](auto &s) { return db_io_connection_list_outputs_of_schedule(kLocalModule, 43, s); }),
              (std::vector<std::string>{}));

    IoConnectionRecord found;
    // The arguments are module, type and number. "plain" also has number 2 on this module, so only
    // the type leads to "input".
    ASSERT_TRUE(db_io_connection_find(kLocalModule, 2, 2, found));
    EXPECT_EQ(found.name, "input");
    // Finding nothing is not a failure: the call still returns true and resets the record to id 0,
    // although it held "input" from the call before. Callers have to check the id, not the return
    // value.
    ASSERT_TRUE(db_io_connection_find(kLocalModule, 2, 1, found));
    EXPECT_EQ(found.id, 0);
}

// Builds a line as the capture stores it, so the keys must stand in the order of the published
// payload. For example, action 10 on this module's output 2, operation 1, state true and time 0
// give "cmd/passage a=10 m=0011223344556677 i=2 o=1 s=true t=0".
std::string command(const char *topic_tail, int action, const char *module, int io_number, int operation,
                    bool state, int time) {
    return std::string(topic_tail) + " a=" + std::to_string(action) + " m=" + module + " i=" +
           std::to_string(io_number) + " o=" + std::to_string(operation) + " s=" + (state ? "true" : "false") +
           " t=" + std::to_string(time);
}

TEST_F(PassageDb, ActivationSwitchesTheHoldOpenOutputAndIsStored) {
    PassageRecord without_pulse = passage("no pulse output");
    PassageRecord with_pulse = passage("pulse output");
    // With a pulse output installed, that output is the one held, here number 7 on the other
    // module. Without one, the open output 2 is used.
    with_pulse.out_pulse = {kOtherModule, 7, 300};
    ASSERT_TRUE(db_passage_create(without_pulse));
    ASSERT_TRUE(db_passage_create(with_pulse));

    struct Step {
        int64_t passage;
        int action;
        std::vector<std::string> messages;
        bool activated_after;
    };
    // The steps build on each other, because each one starts from the activation the previous one
    // stored. Actions 12 and 6 toggle, and the message carries the action they resolve to: 12 on
    // an inactive passage sends 10, and 6 on an active one sends 5. The time is 0 and not the
    // configured 400, since the output is switched and not pulsed.
    const Step steps[] = {
        {without_pulse.id, 10, {command("cmd/passage", 10, kLocalModule, 2, 1, true, 0)}, true},
        // Held open: an operator open changes nothing.
        {without_pulse.id, 7, {}, true},
        {without_pulse.id, 11, {command("cmd/passage", 11, kLocalModule, 2, 1, false, 0)}, false},
        {without_pulse.id, 12, {command("cmd/passage", 10, kLocalModule, 2, 1, true, 0)}, true},
        {without_pulse.id, 6, {command("cmd/passage", 5, kLocalModule, 2, 1, false, 0)}, false},
        {with_pulse.id, 4, {command("cmd/passage", 4, kOtherModule, 7, 1, true, 0)}, true},
        {with_pulse.id, 5, {command("cmd/passage", 5, kOtherModule, 7, 1, false, 0)}, false},
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // Restarts the capture so that each step is compared with its own messages only.
        passage_test::capture_olep();
        EXPECT_TRUE(passages_perform_action(s.passage, s.action));
        EXPECT_EQ(captured(), s.messages);
        PassageRecord read;
        ASSERT_TRUE(db_passage_get(s.passage, read));
        EXPECT_EQ(read.activated, s.activated_after);
    }
    // A freshly generated id has no passage, so the action is refused and the reason goes to the
    // log.
    EXPECT_FALSE(passages_perform_action(mdbp_uid_generate(), 7));
    EXPECT_NE(log_text().find("There is no passage with id "), std::string::npos);
}

TEST_F(PassageDb, InputsDriveTheStoredDoorAndObstacleStates) {
    PassageRecord p = passage("door");
    ASSERT_TRUE(db_passage_create(p));
    struct Step {
        const char *module;
        int input;
        bool value;
        int state;
        bool obstacle;
    };
    // The steps run in order on one passage. The stored state is not simply the last value of both
    // inputs: in step 3 the closed input releases and the state becomes 3, although the opened
    // input was last reported true. Only the new report in step 4 turns it into 1. Step 5 would
    // give 3 if the module were not compared. The obstacle flag changes on its own and leaves the
    // door state alone.
    const Step steps[] = {
        {kLocalModule, 2, true, 2, false},  // closed
        {kLocalModule, 1, true, 4, false},  // opened while closed: both
        {kLocalModule, 2, false, 3, false}, // closed releases: moving
        {kLocalModule, 1, true, 1, false},  // opened
        {kOtherModule, 1, false, 1, false}, // same number on another module: not this passage's input
        {kOtherModule, 3, true, 1, true},   // obstacle while open: door state stays
        {kOtherModule, 3, true, 1, true},
        {kLocalModule, 1, false, 3, true},
        {kOtherModule, 3, false, 3, false},
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        passages_input_change(s.module, s.input, s.value);
        PassageRecord read;
        ASSERT_TRUE(db_passage_get(p.id, read));
        EXPECT_EQ(read.state, s.state);
        EXPECT_EQ(read.obstacle_state, s.obstacle);
    }
    EXPECT_NE(log_text().find("Handling obstacle state\n"), std::string::npos);
}

// Collects the entries with origin 2 and type 11 as "level json". The callback captures nothing,
// so that it converts to a plain function pointer, and it reaches the vector through the user
// argument.
std::vector<std::string> passage_log_entries() {
    std::vector<std::string> entries;
    mdbp_log_get_all(
        [](const mdbp_log *entry, void *arg) {
            if (entry->origin == 2 && entry->type == 11)
                static_cast<std::vector<std::string> *>(arg)->push_back(
                    std::to_string(entry->level) + " " + json_object_to_json_string(entry->data));
        },
        &entries);
    return entries;
}

// Five actions are reported and two entries are expected; the first three calls must log nothing,
// each for the reason given beside it.
TEST_F(PassageDb, OperatorActionsCarriedOutHereAreLogged) {
    PassageRecord p = passage("loading bay");
    ASSERT_TRUE(db_passage_create(p));
    passages_action_executed(p.id, 7, kOtherModule); // another module's board
    passages_action_executed(p.id, 1, kLocalModule); // automatic
    passages_action_executed(p.id, 12, kLocalModule); // no entry form for a toggle
    passages_action_executed(p.id, 10, kLocalModule);
    passages_action_executed(p.id, 9, kLocalModule);

    std::vector<std::string> entries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Log entries may turn up some time after the call, so the log is polled every 20 ms until two
    // are there or ten seconds have passed.
    while ((entries = passage_log_entries()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sorted, so that the comparison does not depend on the order in which the entries were
    // stored.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"1 { \"evt\": 3, \"psg\": \"loading bay\" }",
                                                 "1 { \"evt\": 4, \"psg\": \"loading bay\" }"}));
}

// At start-up a module takes care of the activated passages that have an output on it. "idle" is
// left out because it is not activated, and "elsewhere" because its only output is on the other
// module.
TEST_F(PassageDb, StartUpSwitchesActivatedPassagesOnAgain) {
    PassageRecord held = passage("held");
    PassageRecord pulsed = passage("pulsed");
    pulsed.out_pulse = {kOtherModule, 8, 300};
    // The stop output is what ties this passage to this module, since its open output alone would
    // do so too but the held pulse output is on the other one. The command therefore goes to
    // output 8 of the other module.
    pulsed.out_stop = {kLocalModule, 3, 300};
    PassageRecord idle = passage("idle");
    PassageRecord elsewhere = passage("elsewhere");
    elsewhere.out_open = {kOtherModule, 2, 400};
    for (PassageRecord *p : {&held, &pulsed, &idle, &elsewhere})
        ASSERT_TRUE(db_passage_create(*p));
    for (PassageRecord *p : {&held, &pulsed, &elsewhere})
        ASSERT_TRUE(db_passage_set_activated(p->id, true));

    // Capturing starts after the set-up, so only what start-up sends is compared.
    passage_test::capture_olep();
    ASSERT_TRUE(passages_init_local());
    std::vector<std::string> messages = captured();
    std::sort(messages.begin(), messages.end());
    // Start-up sends action 4 for both passages, whether the held output is the open output
    // ("held") or the pulse output ("pulsed").
    EXPECT_EQ(messages, (std::vector<std::string>{command("cmd/passage", 4, kLocalModule, 2, 1, true, 0),
                                                  command("cmd/passage", 4, kOtherModule, 8, 1, true, 0)}));
    const std::string log = log_text();
    EXPECT_NE(log.find("Enabled activated passage 'held'\n"), std::string::npos);
    EXPECT_EQ(log.find("Enabled activated passage 'elsewhere'\n"), std::string::npos);
}

// Always active: every second of every minute.
const char *kAlwaysPeriods =
    "[{\"repetition\":1,\"start\":{\"second\":0,\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,\"day_in_month\":-1,"
    "\"week\":-1,\"month\":-1,\"year\":-1},\"stop\":{\"second\":59,\"minute\":-1,\"hour\":-1,\"day_in_week\":-1,"
    "\"day_in_month\":-1,\"week\":-1,\"month\":-1,\"year\":-1},\"days\":[],\"weeks\":[],\"months\":[]}]";

TEST_F(PassageDb, OutputsFollowTheirScheduleAtStartUp) {
    // Both schedules have the same periods and differ only in the third field, so that field alone
    // keeps "never" from being active.
    ScheduleRecord always{0, "always", true, kAlwaysPeriods};
    ScheduleRecord never{0, "never", false, kAlwaysPeriods};
    ASSERT_TRUE(db_schedule_create(always));
    ASSERT_TRUE(db_schedule_create(never));
    struct Case {
        const char *name;
        int64_t schedule;
        int schedule_action;
        const char *module;
        int number;
    };
    // Schedule action 2 makes the output follow the schedule and 3 makes it do the opposite. So
    // "off while never" is switched on (a=1 on output 4) and "on while never" is switched off (a=2
    // on output 3). Action 1 only pulses at changes and sends nothing at start-up, and neither
    // does an output without a schedule.
    const Case cases[] = {
        {"on while always", always.id, 2, kLocalModule, 1},  {"off while always", always.id, 3, kLocalModule, 2},
        {"on while never", never.id, 2, kLocalModule, 3},    {"off while never", never.id, 3, kLocalModule, 4},
        {"pulsed at changes", always.id, 1, kLocalModule, 5}, {"other module", always.id, 2, kOtherModule, 6},
        {"no schedule", 0, 2, kLocalModule, 7},
    };
    for (const Case &c : cases) {
        IoConnectionRecord out = io(c.name, c.module, 1, c.number);
        out.schedule = c.schedule;
        out.schedule_action = c.schedule_action;
        ASSERT_TRUE(db_io_connection_create(out));
    }
    IoConnectionRecord remote_input = io("remote input", kOtherModule, 2, 9);
    IoConnectionRecord unassigned = io("unassigned", "", 1, 9);
    ASSERT_TRUE(db_io_connection_create(remote_input));
    ASSERT_TRUE(db_io_connection_create(unassigned));

    passage_test::capture_olep();
    ASSERT_TRUE(io_connections_init());
    std::vector<std::string> messages = captured();
    std::sort(messages.begin(), messages.end());
    // Connections on the other module are not switched from here, even with a schedule set, as
    // output 6 shows. Their current state is requested instead, with rqt/input or rqt/output
    // depending on the type.
    EXPECT_EQ(messages,
              (std::vector<std::string>{command("cmd/io", 1, kLocalModule, 1, 1, true, 250),
                                        command("cmd/io", 1, kLocalModule, 4, 1, true, 250),
                                        command("cmd/io", 2, kLocalModule, 2, 1, false, 250),
                                        command("cmd/io", 2, kLocalModule, 3, 1, false, 250),
                                        std::string("rqt/input m=") + kOtherModule + " i=9",
                                        std::string("rqt/output m=") + kOtherModule + " i=6"}));
}

TEST_F(PassageDb, ScheduleChangesSwitchAndPulseTheirOutputs) {
    // No schedule row with this id is created; the event finds its outputs through the id stored
    // in the connections.
    const int64_t schedule = 4242;
    struct Case {
        const char *name;
        int schedule_action;
        const char *module;
        int number;
    };
    const Case cases[] = {
        {"pulse", 1, kLocalModule, 1}, {"on while active", 2, kLocalModule, 2}, {"off while active", 3, kLocalModule, 3},
        {"remote", 2, kOtherModule, 4},
    };
    for (const Case &c : cases) {
        IoConnectionRecord out = io(c.name, c.module, 1, c.number);
        out.schedule = schedule;
        out.schedule_action = c.schedule_action;
        ASSERT_TRUE(db_io_connection_create(out));
    }
    // Both edges are tried. Output 2 follows the schedule and output 3 runs against it, so their
    // actions swap between the rounds. Output 1 gets the same pulse each time, with o=2 where
    // switching uses o=1. The remote output gets no command in either round.
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        passage_test::capture_olep();
        io_connections_schedule_event("4242", active);
        std::vector<std::string> messages = captured();
        std::sort(messages.begin(), messages.end());
        std::vector<std::string> expected{command("cmd/io", active ? 1 : 2, kLocalModule, 2, 1, active, 250),
                                          command("cmd/io", active ? 2 : 1, kLocalModule, 3, 1, !active, 250),
                                          command("cmd/io", 3, kLocalModule, 1, 2, true, 250)};
        // The action number comes first in each line, so the sorted order differs between the two
        // rounds and the expected lines have to be sorted too.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(messages, expected);
    }
    passage_test::capture_olep();
    // A schedule that no output uses and an id that does not parse as a number both end without a
    // message.
    io_connections_schedule_event("4243", true);
    io_connections_schedule_event("not a number", true);
    EXPECT_TRUE(captured().empty());
}

TEST_F(PassageDb, StateChangesAreStoredOnlyWhenTheyChangeSomething) {
    // Input and output share module and number on purpose, so that only the type tells them apart.
    IoConnectionRecord input = io("door contact", kOtherModule, 2, 3);
    IoConnectionRecord output = io("lamp", kOtherModule, 1, 3);
    ASSERT_TRUE(db_io_connection_create(input));
    ASSERT_TRUE(db_io_connection_create(output));
    struct Step {
        int type;
        int number;
        bool value;
        int64_t gives;
        bool input_state;
    };
    // "gives" is the id of the connection whose state changed, or 0 if nothing did. Repeating a
    // value gives 0, and so does number 4, which has no connection. The third step changes the
    // output and must leave the input's state as it was.
    const Step steps[] = {
        {2, 3, true, input.id, true}, {2, 3, true, 0, true},    {1, 3, true, output.id, true},
        {2, 4, true, 0, true},        {2, 3, false, input.id, false}, {2, 3, false, 0, false},
    };
    int n = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // The number comes before the type here, the reverse of db_io_connection_find; both are
        // integers, so swapping them would still compile.
        EXPECT_EQ(io_connections_state_change(kOtherModule, s.number, s.type, s.value), s.gives);
        IoConnectionRecord read;
        ASSERT_TRUE(db_io_connection_get(input.id, read));
        EXPECT_EQ(read.state, s.input_state);
    }
}

TEST_F(PassageDb, ValuesAreReadFromTheBoardOfThisModule) {
    // Replaces the empty board from SetUp. Output 2 and input 1 are on and the rest is off, so
    // output 1 and input 1 give different answers for the same number.
    passage_test::install_board({false, false, true}, {false, true, false});
    IoConnectionRecord output = io("out 2", kLocalModule, 1, 2);
    IoConnectionRecord quiet = io("out 1", kLocalModule, 1, 1);
    IoConnectionRecord input = io("in 1", kLocalModule, 2, 1);
    // Number 17 lies beyond the three outputs of the installed board, and the value read is
    // expected to be false.
    IoConnectionRecord remote_module_port = io("rem relay", kLocalModule, 1, 17);
    for (IoConnectionRecord *c : {&output, &quiet, &input, &remote_module_port})
        ASSERT_TRUE(db_io_connection_create(*c));
    EXPECT_TRUE(io_connections_read_value(output.id));
    EXPECT_FALSE(io_connections_read_value(quiet.id));
    EXPECT_TRUE(io_connections_read_value(input.id));
    EXPECT_FALSE(io_connections_read_value(remote_module_port.id));
    // An unknown id also reads as false, so the return value cannot tell it from an output that is
    // off; only the log line does.
    EXPECT_FALSE(io_connections_read_value(mdbp_uid_generate()));
    EXPECT_NE(log_text().find("Could not fetch I/O connection details from database\n"), std::string::npos);
}

} // namespace
