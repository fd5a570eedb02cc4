// The passage and I/O connection routes served by the test process on a
// loopback port, over the real access database.
#include "passage_server.h"

#include "olep_capture.h"

#include "access/io_connections.h"
#include "access/passages.h"
#include "access/passages_json.h"
#include "dblink/db_events.h"
#include "dblink/db_worker.h"

#include <libmdbp/client.h>
#include <libmdbp/uid.h>
#include <libtul/serv.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace access_json;

// The result of the read is ignored, so a missing key is not reported as an error.
std::string text_or_empty(json_object *body, const char *key) {
    std::string out;
    read_text(body, key, 64, out);
    return out;
}

// {"module", "input", "state"}: an input event of the module eventing.
void test_input(tul_serv_req *req, tul_serv_res *) {
    // The defaults stand in for keys that are not sent; a test route does not refuse an incomplete
    // body.
    int32_t input = 0;
    bool state = false;
    read_int32(req->json, "input", input);
    read_bool(req->json, "state", state);
    passages_input_change(text_or_empty(req->json, "module").c_str(), input, state);
}

// {"module", "io", "type", "state"}: a state event or answer.
void test_io_state(tul_serv_req *req, tul_serv_res *res) {
    int32_t io = 0, type = 0;
    bool state = false;
    read_int32(req->json, "io", io);
    read_int32(req->json, "type", type);
    read_bool(req->json, "state", state);
    // The returned id goes back to the client, so a test can see which connection the state was
    // matched to.
    const int64_t id = io_connections_state_change(text_or_empty(req->json, "module").c_str(), io, type, state);
    add_id(res->json, "id", id);
}

// {"id", "action", "module"}: a passage command carried out.
void test_passage_executed(tul_serv_req *req, tul_serv_res *) {
    int64_t id = 0;
    int32_t action = 0;
    read_id(req->json, "id", id);
    read_int32(req->json, "action", action);
    passages_action_executed(id, action, text_or_empty(req->json, "module").c_str());
}

// {"id", "action", "module", "state"}: an I/O connection command carried out.
void test_io_executed(tul_serv_req *req, tul_serv_res *) {
    int64_t id = 0;
    int32_t action = 0;
    bool state = false;
    read_id(req->json, "id", id);
    read_int32(req->json, "action", action);
    read_bool(req->json, "state", state);
    io_connections_action_executed(id, action, text_or_empty(req->json, "module").c_str(), 0, state);
}

// What would have been published since the last call, as an array of lines.
void test_olep(tul_serv_req *, tul_serv_res *res) {
    json_object *array = json_object_new_array();
    for (const std::string &line : passage_test::take_captured())
        json_object_array_add(array, json_object_new_string(line.c_str()));
    // The answer becomes an array, so the object already held by the response is released first;
    // the response then owns the array.
    json_object_put(res->json);
    res->json = array;
}

} // namespace

uint16_t family_server_port() {
    // The static initialiser runs once per process, so routes are not registered twice and later
    // calls return the same port. Port 0 lets the system choose a free one, which is then read
    // back. A failed start is remembered as 0 and not tried again.
    static const uint16_t port = [] {
        passages_register_rest_routes();
        io_connections_register_rest_routes();
        passages_register_ws_routes();
        io_connections_register_ws_routes();
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/input", true, test_input);
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/io_state", true, test_io_state);
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/passage_executed", true, test_passage_executed);
        tul_serv_add_rest_route(TUL_SERV_POST, "/test/io_executed", true, test_io_executed);
        tul_serv_add_rest_route(TUL_SERV_GET, "/test/olep", false, test_olep);
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace passage_test {

void PassageServerTest::SetUp() {
    AccessDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup would go on without a usable database.
    if (HasFatalFailure())
        return;
    install_board({});
    capture_olep();
    ASSERT_NE(family_server_port(), 0);
    passages_register_events();
    io_connections_register_events();
    // Connected last, when both modules have registered their event handlers.
    mdbp_client_set_sql_event_handler(db_events_on_sql, nullptr);
}

void PassageServerTest::TearDown() {
    // Order matters: first no new events can arrive, then the worker finishes what is queued, and
    // then the database is taken down. The wait is an EXPECT so that the base TearDown still runs
    // after a timeout.
    mdbp_client_set_sql_event_handler(nullptr, nullptr);
    EXPECT_TRUE(db_worker_wait_idle(std::chrono::seconds(5)));
    AccessDbTest::TearDown();
}

std::string q(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

} // namespace passage_test
