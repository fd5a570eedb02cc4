// The reactions to database events: which table leads to which reaction and
// broadcast, the messages of rows without an id, the restore window of the
// schedules, the cluster events and the event-log broadcast.
#include "dblink/db_events.h"
#include "dblink/db_worker.h"
#include "dblink/members.h"
#include "log_capture.h"
#include "sql_event_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Feeds built database events to the handlers and compares the hook calls, broadcasts and log
// lines that follow. The fixture installs hooks, a broadcast function and a clock that all belong
// to the test; the hooks and the broadcast write into g_rec. Some reactions run on a worker
// thread, so g_rec is locked and a test waits for the worker to go idle before it compares. Tests
// with several cases clear g_rec before each one. The id below is the one for which the read hooks
// return no row.
constexpr int64_t kUnreadable = 13;
// Limit on each wait for the worker, so a reaction that hangs shows up as a failed assertion.
constexpr auto kDeadline = std::chrono::seconds(5);

struct Broadcast {
    uint32_t method;
    uint32_t result;
    std::string topic;
    std::string body;
    bool operator==(const Broadcast &) const = default;
};

// GoogleTest finds this operator by argument lookup and uses it to print a Broadcast when a
// comparison fails; without it the message would show raw bytes.
std::ostream &operator<<(std::ostream &out, const Broadcast &b) {
    return out << "{" << b.method << ", " << b.result << ", " << b.topic << ", " << b.body << "}";
}

// What the hooks and the broadcast saw, from whichever thread.
struct Recorder {
    // Guards the vectors. The two flags are atomic instead, because init and deinit read them
    // without taking the lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Broadcast> broadcasts;
    // Filled together with calls, so entry i is the thread on which calls[i] ran.
    std::vector<std::thread::id> hook_threads;
    std::atomic<bool> init_fails{false};
    std::atomic<bool> deinit_fails{false};
    // Steps that have to report failure. An entry must equal the name given to step() exactly, or
    // the step succeeds.
    std::vector<std::string> failing_steps;

    void call(const std::string &what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
        hook_threads.push_back(std::this_thread::get_id());
    }
    // call() takes and releases the mutex itself, so it has to run before the lock below:
    // std::mutex must not be locked twice by one thread. The step is recorded even when it is set
    // to fail.
    bool step(const std::string &name) {
        call(name);
        std::lock_guard lock(mutex);
        return std::find(failing_steps.begin(), failing_steps.end(), name) == failing_steps.end();
    }
    // Also drops the failure settings, so a case that needs a failing step has to set it after
    // this call.
    void clear() {
        std::lock_guard lock(mutex);
        calls.clear();
        broadcasts.clear();
        hook_threads.clear();
        failing_steps.clear();
        init_fails = false;
        deinit_fails = false;
    }
};

Recorder g_rec;

void record_broadcast(uint32_t method, uint32_t result, const char *topic, size_t topic_len, json_object *json) {
    std::lock_guard lock(g_rec.mutex);
    // The topic is copied by its length, so it needs no closing zero. A null object is recorded as
    // an empty body.
    g_rec.broadcasts.push_back({method, result, std::string(topic, topic_len),
                                json != nullptr ? json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN) : ""});
    // The callback gives up the reference it was handed. This has to come after the text was
    // copied, since the string from json-c belongs to the object.
    json_object_put(json);
}

// Indexed by db_entity, so the order has to follow the enum. The names also equal the table names,
// which lets the unreadable row test build its expected call from the table.
const char *const kEntityNames[DB_ENTITY_COUNT] = {"passage", "zone",    "io_connection", "reader",
                                                   "user",    "printer", "rem",           "counter"};

// A hook is a plain function pointer that gets only the id. Making it a template gives each entity
// its own function, which can then record the entity it was called for.
template <db_entity E> json_object *read_json(int64_t id) {
    g_rec.call(std::string("read ") + kEntityNames[E] + " " + std::to_string(id));
    // The call is already recorded here, so a test can tell a read that found nothing from a read
    // that was not tried.
    if (id == kUnreadable)
        return nullptr;
    json_object *json = json_object_new_object();
    json_object_object_add(json, "id", json_object_new_string(std::to_string(id).c_str()));
    json_object_object_add(json, "of", json_object_new_string(kEntityNames[E]));
    return json;
}
// Like deinit below, records the call before reporting the result, so failed attempts appear in
// calls as well.
template <db_entity E> bool init(int64_t id) {
    g_rec.call(std::string("init ") + kEntityNames[E] + " " + std::to_string(id));
    return !g_rec.init_fails;
}
template <db_entity E> bool deinit(int64_t id) {
    g_rec.call(std::string("deinit ") + kEntityNames[E] + " " + std::to_string(id));
    return !g_rec.deinit_fails;
}

// The order in the braces is read, init, deinit. Every entity gets all three, so a call that a
// table should not cause is recorded instead of being skipped for want of a hook.
template <db_entity E> void register_entity() { db_events_register_entity(E, {read_json<E>, init<E>, deinit<E>}); }

// Supplies the body of the second broadcast that follows a user update, the one on /v1/apb/global.
json_object *apb_counters() {
    g_rec.call("apb counters");
    json_object *json = json_object_new_object();
    json_object_object_add(json, "enabled", json_object_new_int(1));
    return json;
}

// The names given to step() here and below are what the tests expect in calls and put into
// failing_steps, so a change has to be made in both places.
bool schedules_reload() { return g_rec.step("schedules reload"); }
bool readers_deinit_all() { return g_rec.step("readers deinit all"); }
bool readers_init_local() { return g_rec.step("readers init local"); }
bool passages_init_local() { return g_rec.step("passages init local"); }
bool schedules_restart() { return g_rec.step("schedules restart"); }
bool rems_reinit() { return g_rec.step("rems reinit"); }
bool start_reset() { return g_rec.step("start reset"); }

// Time in milliseconds that fake_now reports. It moves only when a test stores a new value, so the
// restore window can be tested to the millisecond without sleeping.
std::atomic<int64_t> g_clock_ms{0};
std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clock_ms.load()));
}

// log_json stays null through the value initialisation, so log entries get their built-in form
// unless a test sets that hook.
db_events_hooks full_hooks() {
    db_events_hooks h{};
    h.schedules_reload = schedules_reload;
    h.apb_global_json = apb_counters;
    h.readers_deinit_all = readers_deinit_all;
    h.readers_init_local = readers_init_local;
    h.passages_init_local = passages_init_local;
    h.schedules_restart = schedules_restart;
    h.rems_reinit = rems_reinit;
    h.start_reset = start_reset;
    return h;
}

// The plain text of the object that read_json builds: body(1, "zone") is {"id":"1","of":"zone"}.
// The key order matters, as bodies are compared as strings.
std::string body(int64_t id, const char *of) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"of\":\"" + of + "\"}";
}
// Body expected after a delete: the id alone, because there is no row left to read.
std::string deleted(int64_t id) { return "{\"id\":\"" + std::to_string(id) + "\"}"; }

class DbEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        register_entity<DB_ENTITY_PASSAGE>();
        register_entity<DB_ENTITY_ZONE>();
        register_entity<DB_ENTITY_IO_CONNECTION>();
        register_entity<DB_ENTITY_READER>();
        register_entity<DB_ENTITY_USER>();
        register_entity<DB_ENTITY_PRINTER>();
        register_entity<DB_ENTITY_REM>();
        register_entity<DB_ENTITY_COUNTER>();
        db_events_set_hooks(full_hooks());
        db_events_set_broadcast(record_broadcast);
        db_events_set_clock(fake_now);
        // Starts each test from an empty record and an empty log, so that the first comparison
        // sees nothing left from setup or from the test before.
        g_rec.clear();
        log_.take();
    }
    void TearDown() override {
        // Has to come before the hooks are taken away, or a reaction still queued on the worker
        // would run without them.
        ASSERT_TRUE(db_worker_wait_idle(kDeadline));
        db_events_set_broadcast(nullptr);
        db_events_set_clock(nullptr);
        // Hooks and entity registrations outlive the fixture object, so they are put back to empty
        // here to keep them from reaching a later test.
        db_events_set_hooks({});
        for (int e = 0; e < DB_ENTITY_COUNT; ++e)
            db_events_register_entity(static_cast<db_entity>(e), {});
    }

    // Calls the handler on the test's own thread, which thereby plays the receive thread. After
    // the wait, reactions handed to the worker are in g_rec too.
    void dispatch(SqlEventBuilder &builder) {
        db_events_on_sql(builder.event(), nullptr);
        ASSERT_TRUE(db_worker_wait_idle(kDeadline));
    }
    // Returns a copy made under the lock, as do the two methods below, so a comparison does not
    // read a vector while another thread appends to it.
    std::vector<std::string> calls() {
        std::lock_guard lock(g_rec.mutex);
        return g_rec.calls;
    }
    std::vector<Broadcast> broadcasts() {
        std::lock_guard lock(g_rec.mutex);
        return g_rec.broadcasts;
    }
    std::vector<std::thread::id> hook_threads() {
        std::lock_guard lock(g_rec.mutex);
        return g_rec.hook_threads;
    }

    LogCapture log_;
};

// One operation on one table and all that must come of it. In op, 0 is an insert, 1 an update and
// 2 a delete; the matching broadcast methods are 1, 3 and 4.
struct RowCase {
    const char *table;
    int32_t op;
    std::vector<std::string> calls;
    std::vector<Broadcast> broadcasts;
    // Reactions that bring devices up or down run on the worker.
    bool on_worker;
};

TEST_F(DbEvents, EachTableAndOperationHasItsReactionAndBroadcast) {
    // Wider than 32 bits on purpose: cut to its low half, the id would read 11259137 and neither
    // calls nor bodies would match.
    const int64_t id = 0x0000123400ABCD01;
    const std::string n = std::to_string(id);
    // Calls are listed in the order they must happen. A reader update reads the row, takes the
    // reader down and brings it up again, while an I/O connection update runs init without a
    // deinit. Deletes read no row, and only the reader has a hook call to make then.
    const std::vector<RowCase> cases = {
        {"passage", 0, {"read passage " + n}, {{1, 255, "/v1/passage", body(id, "passage")}}, false},
        {"passage", 1, {"read passage " + n}, {{3, 255, "/v1/passage", body(id, "passage")}}, false},
        {"passage", 2, {}, {{4, 255, "/v1/passage", deleted(id)}}, false},
        {"zone", 0, {"read zone " + n}, {{1, 255, "/v1/zone", body(id, "zone")}}, false},
        {"zone", 1, {"read zone " + n}, {{3, 255, "/v1/zone", body(id, "zone")}}, false},
        {"zone", 2, {}, {{4, 255, "/v1/zone", deleted(id)}}, false},
        {"io_connection",
         0,
         {"read io_connection " + n, "init io_connection " + n},
         {{1, 255, "/v1/io_connection", body(id, "io_connection")}},
         true},
        {"io_connection",
         1,
         {"read io_connection " + n, "init io_connection " + n},
         {{3, 255, "/v1/io_connection", body(id, "io_connection")}},
         true},
        {"io_connection", 2, {}, {{4, 255, "/v1/io_connection", deleted(id)}}, true},
        {"reader", 0, {"read reader " + n, "init reader " + n}, {{1, 255, "/v1/reader", body(id, "reader")}}, true},
        {"reader",
         1,
         {"read reader " + n, "deinit reader " + n, "init reader " + n},
         {{3, 255, "/v1/reader", body(id, "reader")}},
         true},
        {"reader", 2, {"deinit reader " + n}, {{4, 255, "/v1/reader", deleted(id)}}, true},
        {"user", 0, {"read user " + n}, {{1, 255, "/v1/user", body(id, "user")}}, false},
        {"user",
         1,
         {"read user " + n, "apb counters"},
         {{3, 255, "/v1/user", body(id, "user")}, {3, 255, "/v1/apb/global", "{\"enabled\":1}"}},
         false},
        {"user", 2, {}, {{4, 255, "/v1/user", deleted(id)}}, false},
        {"printer", 0, {"read printer " + n}, {{1, 255, "/v1/printer", body(id, "printer")}}, false},
        {"printer", 1, {"read printer " + n}, {{3, 255, "/v1/printer", body(id, "printer")}}, false},
        {"printer", 2, {}, {{4, 255, "/v1/printer", deleted(id)}}, false},
        {"rem", 0, {"read rem " + n, "init rem " + n}, {{1, 255, "/v1/rem", body(id, "rem")}}, true},
        {"rem", 1, {"read rem " + n}, {{3, 255, "/v1/rem", body(id, "rem")}}, true},
        {"rem", 2, {}, {{4, 255, "/v1/rem", deleted(id)}}, true},
        {"counter", 0, {"read counter " + n}, {{1, 255, "/v1/counter", body(id, "counter")}}, false},
        {"counter", 1, {"read counter " + n}, {{3, 255, "/v1/counter", body(id, "counter")}}, false},
        {"counter", 2, {}, {{4, 255, "/v1/counter", deleted(id)}}, false},
    };
    for (const RowCase &c : cases) {
        SCOPED_TRACE(std::string(c.table) + " op " + std::to_string(c.op));
        g_rec.clear();
        SqlEventBuilder event;
        event.op(c.table, c.op, id);
        dispatch(event);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(broadcasts(), c.broadcasts);
        // The handler was called from this thread, so a hook that ran on the worker has another
        // thread id. Rows marked true that expect no calls, such as the rem delete, give the loop
        // nothing to compare.
        if (c.on_worker) {
            for (const auto &thread : hook_threads())
                EXPECT_NE(thread, std::this_thread::get_id()) << "ran on the receive thread";
        }
        EXPECT_THAT(log_.take(), IsEmpty());
    }
}

// One event carries 46 operations, 15 tables with three kinds each and one zone row of kind 7, so
// a single wrong match is enough to leave a call or a broadcast behind.
TEST_F(DbEvents, TablesWithoutReactionCauseNothing) {
    // Exact names: a table that merely starts with "user" or "ticket" is
    // another table; "grp" and "scenario" are families.
    SqlEventBuilder event;
    for (const char *table :
         {"user_config", "ticket_template", "grp_user", "grp", "grp_zone", "badge", "scenario", "scenario_schedule",
          "global_apb", "ticket", "camera", "users", "passages", "zone2", ""}) {
        for (int32_t op : {0, 1, 2})
            event.op(table, op, 42);
    }
    event.op("zone", 7, 42); // not an operation kind
    dispatch(event);
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(broadcasts(), IsEmpty());
    EXPECT_THAT(log_.take(), IsEmpty());
}

// Four operations give two reads and three broadcasts: the grp_user row is passed over without
// stopping the rest, and the zone delete is broadcast without a read. The vectors are compared in
// order, so a swap fails.
TEST_F(DbEvents, OperationsOfOneEventAreHandledInOrder) {
    SqlEventBuilder event;
    event.op("zone", 0, 1).op("grp_user", 0, 2).op("zone", 2, 3).op("counter", 1, 4);
    dispatch(event);
    EXPECT_EQ(calls(), (std::vector<std::string>{"read zone 1", "read counter 4"}));
    EXPECT_EQ(broadcasts(), (std::vector<Broadcast>{{1, 255, "/v1/zone", body(1, "zone")},
                                                    {4, 255, "/v1/zone", deleted(3)},
                                                    {3, 255, "/v1/counter", body(4, "counter")}}));
}

TEST_F(DbEvents, RowWithoutIntegerIdIsSkippedWithTheTablesMessage) {
    struct Case {
        const char *table;
        int32_t op;
        const char *line;
    };
    const Case cases[] = {
        {"passage", 0, "[ERROR][PASSAGE] Could not get UID from new passage database event"},
        {"passage", 2, "[ERROR][PASSAGE] Could not get UID from new passage database event"},
        {"zone", 1, "[ERROR][ZONE] Could not get UID from new zone database event"},
        {"io_connection", 0, "[ERROR][I/O CONNECTION] Could not get UID from new I/O connection database event"},
        {"io_connection", 1, "[ERROR][I/O CONNECTION] Could not get UID from new I/O connection database event"},
        {"io_connection", 2, "[ERROR][I/O CONNECTION] Could not get UID from deleted reader database event"},
        {"reader", 0, "[ERROR][READER] No UID from new reader"},
        {"reader", 1, "[ERROR][READER] No UID from updated reader"},
        {"reader", 2, "[ERROR][READER] No UID from deleted reader"},
        {"user", 1, "[ERROR][USER] Could not get UID from new user database event"},
        {"printer", 0, "[ERROR][PRINTER] Could not get UID from new printer database event"},
        {"printer", 1, "[ERROR][PRINTER] Could not get UID from updated printer database event"},
        {"printer", 2, "[ERROR][PRINTER] Could not get UID from deleted printer database event"},
        {"rem", 0, "[ERROR][REM] No UID from new REM"},
        {"rem", 1, "[ERROR][REM] No UID from updated REM"},
        {"rem", 2, "[ERROR][REM] No UID from deleted REM"},
        {"counter", 0, "[ERROR][COUNTER] No UID from new counter"},
        {"counter", 1, "[ERROR][COUNTER] No UID from updated counter"},
        {"counter", 2, "[ERROR][COUNTER] No UID from deleted counter"},
    };
    // Right column, wrong type: the text "42" looks like an id but must not be converted into one.
    // The length of 3 counts the closing zero.
    mdbp_value text{};
    text.index = 1;
    text.type = MDBP_TYPE_TEXT;
    char digits[] = "42";
    text.value.text = digits;
    text.length = 3;
    // Right type, wrong column: an integer at index 2 must not be taken for the id, which is
    // looked for at index 1.
    mdbp_value other_column{};
    other_column.index = 2;
    other_column.type = MDBP_TYPE_INT64;
    other_column.value.int64 = 42;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table) + " op " + std::to_string(c.op));
        // Three ways to lack an id: no values at all, text in the id column, and an integer in
        // another column. Each must end in the same single log line, before any read or broadcast.
        for (const auto &values : {std::vector<mdbp_value>{}, std::vector<mdbp_value>{text},
                                   std::vector<mdbp_value>{other_column}}) {
            g_rec.clear();
            SqlEventBuilder event;
            event.op_values(c.table, c.op, values);
            dispatch(event);
            EXPECT_THAT(calls(), IsEmpty());
            EXPECT_THAT(broadcasts(), IsEmpty());
            EXPECT_THAT(log_.take(), ElementsAre(c.line));
        }
    }
}

TEST_F(DbEvents, IdComesFromNewValuesOnInsertAndOldValuesOtherwise) {
    // The other set of values holds a different id, which must not be used.
    mdbp_value wrong{};
    wrong.index = 1;
    wrong.type = MDBP_TYPE_INT;
    wrong.value.int32 = 99;
    SqlEventBuilder builder;
    builder.op("zone", 0, 5).op("zone", 1, 6);
    // The event is changed in place after building. The insert keeps 5 in its new values and gets
    // 99 as old value; the update keeps 6 in its old values and gets 99 as new value. Reads of 5
    // and 6 show that the right set was used.
    const mdbp_sql_event *event = builder.event();
    event->operations[0].old_values = &wrong;
    event->operations[0].old_value_count = 1;
    event->operations[1].new_values = &wrong;
    event->operations[1].new_value_count = 1;
    // No wait is needed before comparing, because zone rows are handled on the calling thread.
    db_events_on_sql(event, nullptr);
    EXPECT_EQ(calls(), (std::vector<std::string>{"read zone 5", "read zone 6"}));
}

// The read is the only call allowed. For the reader update this means that a reader whose new row
// cannot be read is not taken down either.
TEST_F(DbEvents, UnreadableRowIsLoggedAndNeitherBroadcastNorInitialised) {
    const struct {
        const char *table;
        int32_t op;
        const char *line;
    } cases[] = {
        {"passage", 0, "[ERROR][PASSAGE] Could not get passage from database"},
        {"zone", 1, "[ERROR][ZONE] Could not get zone from database"},
        {"io_connection", 0, "[ERROR][I/O CONNECTION] Could not get I/O connection from database"},
        {"reader", 0, "[ERROR][READER] Could not get reader from database"},
        {"reader", 1, "[ERROR][READER] Could not get reader from database"},
        {"user", 1, "[ERROR][USER] Could not get user from database"},
        {"printer", 0, "[ERROR][PRINTER] Could not get printer from database"},
        {"rem", 0, "[ERROR][REM] Could not get REM from database"},
        {"counter", 1, "[ERROR][COUNTER] Could not get counter from database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.table) + " op " + std::to_string(c.op));
        g_rec.clear();
        SqlEventBuilder event;
        event.op(c.table, c.op, kUnreadable);
        dispatch(event);
        EXPECT_EQ(calls(), (std::vector<std::string>{std::string("read ") + c.table + " 13"}));
        EXPECT_THAT(broadcasts(), IsEmpty());
        EXPECT_THAT(log_.take(), ElementsAre(c.line));
    }
}

// The new reader 7 gives one line. The updated reader 8 gives two, because init is still tried
// after deinit failed. The REM 9 gives one, which makes four lines, while all three rows are
// broadcast.
TEST_F(DbEvents, FailedDeviceSetupIsLoggedAndTheRowStillBroadcast) {
    g_rec.init_fails = true;
    g_rec.deinit_fails = true;
    SqlEventBuilder event;
    event.op("reader", 0, 7).op("reader", 1, 8).op("rem", 0, 9);
    dispatch(event);
    EXPECT_THAT(log_.take(), ElementsAre("[ERROR][READER] Could not initialize new reader",
                                         "[ERROR][READER] Could not de-initialize updated reader",
                                         "[ERROR][READER] Could not initialize updated reader",
                                         "[ERROR][REM] Could not initialize the REM module"));
    // Must be an ASSERT, since the next line reads the third element and would go past the end of
    // a shorter vector.
    ASSERT_EQ(broadcasts().size(), 3u);
    EXPECT_EQ(broadcasts()[2], (Broadcast{1, 255, "/v1/rem", body(9, "rem")}));
}

// Both operations lack a read hook, but only the insert needs one. The delete is built from the id
// alone and is broadcast as usual.
TEST_F(DbEvents, EntityWithoutHooksLogsThatItsRowCannotBeRead) {
    db_events_register_entity(DB_ENTITY_ZONE, {});
    SqlEventBuilder event;
    event.op("zone", 0, 1).op("zone", 2, 1);
    dispatch(event);
    EXPECT_THAT(log_.take(), ElementsAre("[ERROR][ZONE] Could not get zone from database"));
    EXPECT_EQ(broadcasts(), (std::vector<Broadcast>{{4, 255, "/v1/zone", deleted(1)}}));
}

TEST_F(DbEvents, ScheduleChangesReloadOnTheWorkerExceptWithinFiveSecondsOfARestore) {
    const int64_t start = 1'000'000;
    // Has to be set before the restore is reported, because the window is measured from the time
    // the clock shows at that moment.
    g_clock_ms = start;
    db_events_restore_started();
    struct Case {
        int64_t after_ms;
        int reloads;
    };
    // The window includes its last millisecond: with the start at 1000000, a change at 1005000 is
    // still ignored and one at 1005001 reloads.
    const Case cases[] = {{0, 0}, {1000, 0}, {5000, 0}, {5001, 1}, {60000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("ms after the restore: " + std::to_string(c.after_ms));
        g_rec.clear();
        g_clock_ms = start + c.after_ms;
        SqlEventBuilder event;
        event.op("schedule", 1, 5);
        dispatch(event);
        EXPECT_EQ(calls().size(), static_cast<size_t>(c.reloads));
        for (const auto &thread : hook_threads())
            EXPECT_NE(thread, std::this_thread::get_id());
    }
    // Each change is one reload, the id not being needed.
    g_rec.clear();
    // The clock now stands 60000 ms after the restore, well outside the window. The delete carries
    // no values and still counts, so three reloads are expected without an error line.
    SqlEventBuilder several;
    several.op("schedule", 0, 1).op_values("schedule", 2, {}).op("schedule", 1, 3);
    dispatch(several);
    EXPECT_EQ(calls(), (std::vector<std::string>(3, "schedules reload")));
    EXPECT_THAT(log_.take(), IsEmpty());
    // A second restore opens a new window.
    db_events_restore_started();
    g_rec.clear();
    // The clock has not moved since the second restore, so the event that caused three reloads a
    // moment ago now causes none.
    dispatch(several);
    EXPECT_THAT(calls(), IsEmpty());
}

// Time and id are expected as strings, the three small fields as numbers. The id is above 2^53, so
// a client that reads JSON numbers as doubles would round it. Missing data has to appear as an
// empty object, not as null.
TEST_F(DbEvents, LogEntryIsBroadcastAsCreate) {
    mdbp_log entry{};
    entry.time = 1765000000123;
    entry.id = 0x6612345600ABCD02;
    entry.level = 3;
    entry.origin = 1;
    entry.type = 2;
    entry.data = json_tokener_parse("{\"reason\":11,\"user\":\"5\"}");
    db_events_on_log_insert(&entry, nullptr);
    mdbp_log bare = entry;
    bare.data = nullptr;
    db_events_on_log_insert(&bare, nullptr);
    // The caller keeps its reference to the data, so the handler must not release it. The copy in
    // bare had its pointer cleared, which leaves one release here.
    json_object_put(entry.data);
    const std::string head = "{\"time\":\"1765000000123\",\"id\":\"" + std::to_string(entry.id) +
                             "\",\"level\":3,\"origin\":1,\"type\":2,\"data\":";
    EXPECT_EQ(broadcasts(), (std::vector<Broadcast>{{1, 255, "/v1/log", head + "{\"reason\":11,\"user\":\"5\"}}"},
                                                    {1, 255, "/v1/log", head + "{}}"}}));
}

// Writes a single field, so its output cannot be mistaken for the built-in form with its six
// fields.
json_object *custom_log_json(const mdbp_log *entry) {
    json_object *json = json_object_new_object();
    json_object_object_add(json, "type", json_object_new_int(entry->type));
    return json;
}

// The hook replaces the whole object and not just the data part: the expected body holds nothing
// but the type.
TEST_F(DbEvents, LogEntryObjectComesFromTheHookWhenSet) {
    db_events_hooks h = full_hooks();
    h.log_json = custom_log_json;
    db_events_set_hooks(h);
    mdbp_log entry{};
    entry.type = 9;
    db_events_on_log_insert(&entry, nullptr);
    EXPECT_EQ(broadcasts(), (std::vector<Broadcast>{{1, 255, "/v1/log", "{\"type\":9}"}}));
}

// The defaults let a case name only the fields its kind uses. snprintf cuts a host name that is
// too long and still ends it with a zero.
mdbp_meta_event meta(int32_t type, const char *hostname = "", int64_t term = 0, int64_t log_index = 0,
                     int32_t status = 0, bool is_self = false) {
    mdbp_meta_event event{};
    event.type = type;
    std::snprintf(event.hostname, sizeof event.hostname, "%s", hostname);
    event.term = term;
    event.log_index = log_index;
    event.status = status;
    event.is_self = is_self;
    return event;
}

TEST_F(DbEvents, MetaEventsOfEachKind) {
    const char *host = "0a1b2c3d.orvhw002.nimbra.local";
    struct Case {
        mdbp_meta_event event;
        std::vector<std::string> lines;
        std::vector<Broadcast> broadcasts;
        std::vector<std::string> calls;
    };
    // The two deletes without an error differ only in is_self, and only the one that concerns this
    // module starts the reset. An add with a status other than 0 is logged as an error in place of
    // the usual line. Kinds 4 and -1 must leave no trace.
    const std::vector<Case> cases = {
        {meta(0, host, 3, 1234567890123),
         {"[INFO ][DB] Member 0a1b2c3d.orvhw002.nimbra.local changed db version to 3.1234567890123"},
         {{3, 255, "/v1/module/dbvers",
           "{\"hostname\":\"0a1b2c3d.orvhw002.nimbra.local\",\"term\":3,\"log_index\":1234567890123}"}},
         {}},
        {meta(1, host, 0, 0, 0), {"[DEBUG][DB] Member 0a1b2c3d.orvhw002.nimbra.local added"}, {}, {}},
        {meta(1, host, 0, 0, 1), {"[ERROR][DB] Error adding member to the database"}, {}, {}},
        {meta(2, host, 0, 0, 0, false), {"[DEBUG][DB] Member 0a1b2c3d.orvhw002.nimbra.local deleted"}, {}, {}},
        {meta(2, host, 0, 0, 0, true),
         {"[DEBUG][DB] Member 0a1b2c3d.orvhw002.nimbra.local deleted"},
         {},
         {"start reset"}},
        {meta(3, "", 7, 42),
         {"[DEBUG][DB] Synced to version 7.42"},
         {},
         {"readers deinit all", "readers init local", "passages init local", "schedules restart", "rems reinit"}},
        {meta(4, host, 1, 1), {}, {}, {}},
        {meta(-1, host, 1, 1), {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.event.type));
        g_rec.clear();
        db_events_on_meta(&c.event, nullptr);
        // Needed for the sync event, whose five steps run on the worker; without the wait, calls
        // could be compared while they are still being made.
        ASSERT_TRUE(db_worker_wait_idle(kDeadline));
        EXPECT_EQ(log_.take(), c.lines);
        EXPECT_EQ(broadcasts(), c.broadcasts);
        EXPECT_EQ(calls(), c.calls);
    }
}

// Covers a failure in the first step, in two steps that are not neighbours, and in all five. The
// failure lines must follow the order of the steps, after the line about the sync.
TEST_F(DbEvents, ResyncAfterFullCopyRunsEveryStepOnTheWorkerAndLogsEachFailure) {
    const struct {
        std::vector<std::string> failing;
        std::vector<std::string> lines;
    } cases[] = {
        {{"readers deinit all"}, {"[ERROR][DB] Error de-initializing readers"}},
        {{"readers init local", "schedules restart"},
         {"[ERROR][DB] Error initializing readers", "[ERROR][DB] Error reloading schedules"}},
        {{"readers deinit all", "readers init local", "passages init local", "schedules restart", "rems reinit"},
         {"[ERROR][DB] Error de-initializing readers", "[ERROR][DB] Error initializing readers",
          "[ERROR][DB] Error initializing passages", "[ERROR][DB] Error reloading schedules",
          "[ERROR][DB] Error reloading REM modules"}},
    };
    for (const auto &c : cases) {
        g_rec.clear();
        {
            // The block ends the lock before the event is sent. The hooks take the same mutex in
            // step(), so holding it would block the worker until the wait below runs out.
            std::lock_guard lock(g_rec.mutex);
            g_rec.failing_steps = c.failing;
        }
        const mdbp_meta_event event = meta(3, "", 1, 2);
        db_events_on_meta(&event, nullptr);
        ASSERT_TRUE(db_worker_wait_idle(kDeadline));
        std::vector<std::string> expected = {"[DEBUG][DB] Synced to version 1.2"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log_.take(), expected);
        EXPECT_EQ(calls().size(), 5u) << "a failing step stops none of the others";
        for (const auto &thread : hook_threads())
            EXPECT_NE(thread, std::this_thread::get_id()) << "ran on the receive thread";
    }
}

// The log is read without waiting for the worker, so the failed start has to be reported before
// the handler returns.
TEST_F(DbEvents, ResetThreadThatCannotStartIsLogged) {
    {
        std::lock_guard lock(g_rec.mutex);
        g_rec.failing_steps = {"start reset"};
    }
    const mdbp_meta_event event = meta(2, "x", 0, 0, 0, true);
    db_events_on_meta(&event, nullptr);
    EXPECT_THAT(log_.take(),
                ElementsAre("[DEBUG][DB] Member x deleted", "[ERROR][DB] Could not start the reset thread"));
}

// Counts how often the member list was asked for, which tells a fresh count from a remembered one.
int g_status_calls = 0;
// Reports three members of which two are expected to count as controllers; "laptop" is the one
// left out. The same object is refilled for each host, so the handler has to take what it needs
// during the call.
int two_controllers(mdbp_member_handler handler, void *arg) {
    ++g_status_calls;
    mdbp_member member{};
    for (const char *host : {"0a1b2c3d.orvhw002.site", "0a1b2c3e.orvhw001.site", "laptop"}) {
        std::snprintf(member.hostname, sizeof member.hostname, "%s", host);
        handler(&member, arg);
    }
    return 1;
}

TEST_F(DbEvents, MemberAddedOrDeletedAnywhereDropsTheControllerCount) {
    members_set_status_source(two_controllers);
    // A count remembered from earlier would answer the first query without asking the source, and
    // the expected number of calls would be off.
    members_controller_count_drop();
    g_status_calls = 0;
    int count = 0;
    ASSERT_TRUE(members_controller_count(&count));
    ASSERT_TRUE(members_controller_count(&count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(g_status_calls, 1);
    for (int32_t kind : {1, 2}) {
        const mdbp_meta_event event = meta(kind, "0a1b2c3f.orvhw002.site");
        db_events_on_meta(&event, nullptr);
        ASSERT_TRUE(members_controller_count(&count));
        ASSERT_TRUE(members_controller_count(&count));
    }
    // One call for the first pair of queries, then one for each of the two events: the event drops
    // the count, the next query asks again and the one after it uses the answer. That makes 1 + 2
    // = 3.
    EXPECT_EQ(g_status_calls, 3);
    // The fixture's TearDown does not touch the status source, so the test has to take it back
    // itself.
    members_set_status_source(nullptr);
}

} // namespace
