// The place routes served by the test process on a loopback port, over
// the real access database.
#include "places_server.h"

#include "family_client.h"
#include "places.h"

#include "dblink/db_events.h"
#include "dblink/db_worker.h"

#include <libmdbp/client.h>
#include <libtul/serv.h>

#include <algorithm>
#include <chrono>

// The server of the shared test client (api/tests/family_client.cpp).
uint16_t family_server_port() {
    // Runs once per process, so all tests share one server. A failed start gives 0, and that 0 is
    // kept for later calls too.
    static const uint16_t port = [] {
        places_register_routes();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace places_test {

void PlacesServerTest::SetUp() {
    AccessDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here.
    if (HasFatalFailure())
        return;
    ASSERT_NE(family_server_port(), 0);
    places_register_events();
    // Set last, so SQL run by the base SetUp does not reach this handler.
    mdbp_client_set_sql_event_handler(db_events_on_sql, nullptr);
}

void PlacesServerTest::TearDown() {
    // Detached before the wait, so no new events arrive while the worker finishes what it has.
    mdbp_client_set_sql_event_handler(nullptr, nullptr);
    EXPECT_TRUE(db_worker_wait_idle(std::chrono::seconds(5)));
    AccessDbTest::TearDown();
}

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

std::string text_of(json_object *object, const char *key) {
    json_object *value = member(object, key);
    return value != nullptr ? json_object_get_string(value) : "";
}

std::string q(std::string text) {
    // Replaces every single quote, so a value cannot contain an apostrophe.
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

} // namespace places_test
