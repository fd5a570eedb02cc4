// The log routes served by the test process on a loopback port, over a
// database module of the test's own.
#include "eventlog_server.hpp"

#include "access/eventlog.h"
#include "child_process.h"
#include "dblink/db_events.h"
#include "hal/hal.h"

#include <libmdbp/client.h>
#include <libtul/serv.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// Guards pushed_entries; push_changed is signalled whenever it grows.
std::mutex push_mutex;
std::condition_variable push_changed;
std::vector<std::string> pushed_entries;

void on_log_insert(const mdbp_log *entry, void *) {
    tul::JsonPtr json(db_events_log_json(entry));
    {
        std::lock_guard lock(push_mutex);
        pushed_entries.push_back(eventlog_test::plain(json.get()));
        push_changed.notify_all();
    }
    // And to the WebSocket clients, as the daemon does.
    db_events_on_log_insert(entry, nullptr);
}

// {"msg"}: an entry written by the daemon, for clients that cannot reach
// the client library.
void test_scenario_message(tul_serv_req *req, tul_serv_res *res) {
    json_object *msg = nullptr;
    // A missing "msg" and a failed write both answer 500.
    if (!json_object_object_get_ex(req->json, "msg", &msg) || !eventlog_write_scenario_message(json_object_get_string(msg)))
        res->status = 500;
}

} // namespace

// The static initialiser runs once, so routes are registered a single time however many tests ask.
// A failed start gives 0.
uint16_t family_server_port() {
    static const uint16_t port = [] {
        eventlog_register_rest_routes();
        eventlog_register_ws_routes();
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/scenario_message", true, test_scenario_message);
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace eventlog_test {

void EventlogServerTest::SetUp() {
    DbDaemonsTest::SetUp();
    // A fatal failure in the base only returns from the base's own SetUp, so it has to be asked
    // for here.
    if (HasFatalFailure())
        return;
    hal_set_board("A1B2C3D4ORVHW002", hal_board_ops{});
    ASSERT_NE(family_server_port(), 0);
    {
        std::lock_guard lock(push_mutex);
        pushed_entries.clear();
    }
    mdbp_client_set_log_insert_event_handler(on_log_insert, nullptr);
}

void EventlogServerTest::TearDown() {
    // Removed before the base tears down, so no event of this test is recorded after it.
    mdbp_client_set_log_insert_event_handler(nullptr, nullptr);
    DbDaemonsTest::TearDown();
}

std::string EventlogServerTest::sqlite(const std::string &sql) const {
    ChildResult child = run_child({"sqlite3", "-bail", log_db(), ".timeout 5000", sql}, 30);
    EXPECT_EQ(child.status, 0) << sql << "\n" << child.output;
    return child.output;
}

std::int64_t EventlogServerTest::count(const std::string &where) const {
    const std::string text = sqlite("SELECT COUNT(*) FROM log WHERE " + where + ";");
    // No output means the query failed; -1 can match no real count.
    return text.empty() ? -1 : std::stoll(text);
}

void EventlogServerTest::add_rows(const std::string &values) const {
    sqlite("INSERT INTO log(time,id,level,origin,type,data) VALUES " + values + ";");
}

std::vector<std::string> EventlogServerTest::pushed() {
    std::lock_guard lock(push_mutex);
    return pushed_entries;
}

bool EventlogServerTest::wait_pushed(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(push_mutex);
    // The predicate also covers entries that arrived before the wait began.
    return push_changed.wait_for(lock, deadline, [n] { return pushed_entries.size() >= n; });
}

// Replaces every single quote, so a text cannot keep an apostrophe.
std::string q(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

std::string plain(json_object *object) {
    return object ? json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
                  : "null";
}

} // namespace eventlog_test
