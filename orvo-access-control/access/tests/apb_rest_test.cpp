// The global anti-passback settings over a real server on loopback and the
// real database: what GET answers, what PUT stores (the start of a position
// reset in particular) and the WebSocket READ and UPDATE, driven by a
// Python client.
#include "db_test_support.hpp"
#include "family_client.h"

#include "access/apb.h"
#include "db/config_db.h"
#include "db/user_db.h"

#include <libtul/serv.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

// The routes are registered and the server started on the first call only, and all tests of the
// process share that server. A failed start is remembered as port 0, which SetUp turns into a test
// failure.
uint16_t family_server_port() {
    static const uint16_t port = [] {
        apb_register_rest_routes();
        apb_register_ws_routes();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The result is borrowed from the answer, so it must not be released or outlive it. Null means the
// key is absent, the body is not JSON, or the value is a JSON null.
json_object *key(const HttpAnswer &a, const char *name) {
    json_object *v = nullptr;
    return a.json && json_object_object_get_ex(a.json.get(), name, &v) ? v : nullptr;
}

int64_t value_of(const HttpAnswer &a, const char *name) {
    json_object *v = key(a, name);
    // An unlikely number rather than 0, so that a missing key cannot pass for a real zero or
    // count.
    return v != nullptr ? json_object_get_int64(v) : -12345;
}

// Compared as text, so a test passes whether the code was sent as a number or as a string.
std::string err(const HttpAnswer &a) {
    json_object *v = key(a, "err");
    return v != nullptr ? json_object_get_string(v) : "<none>";
}

class ApbRoutes : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the test would go on with a broken fixture.
        if (HasFatalFailure())
            return;
        ASSERT_NE(family_server_port(), 0);
    }

    // Two users, one of them moved at the given instant.
    static void two_users(int64_t moved_at) {
        UserRecord a;
        a.firstname = "A";
        UserRecord b;
        b.firstname = "B";
        ASSERT_TRUE(db_user_create(a));
        ASSERT_TRUE(db_user_create(b));
        ASSERT_TRUE(db_user_set_position_and_apb(b.id, 0, 0, moved_at));
    }
};

TEST_F(ApbRoutes, GetAnswersTheStoredSettingsAndCountsOnlyDuringAPositionReset) {
    // The move lies 100 seconds ahead, so it stays later than the reset start stored further down,
    // however slowly the test runs.
    two_users(now() + 100);
    ASSERT_TRUE(db_global_apb_update({true, 1, 777, 0, 0}));
    HttpAnswer plain = http("GET", "/apiv1/apb/global");
    ASSERT_EQ(plain.status, 200) << plain.body;
    ASSERT_TRUE(plain.json) << plain.body;
    EXPECT_TRUE(json_object_get_boolean(key(plain, "enabled")));
    EXPECT_EQ(value_of(plain, "reset_time_set"), 1);
    EXPECT_EQ(value_of(plain, "reset_time_end"), 777);
    // The database holds this setting as an integer, so the type is checked as well as the value:
    // the answer has to turn it into a boolean, unlike reset_time_set, which stays a number.
    EXPECT_TRUE(json_object_is_type(key(plain, "reset_position_set"), json_type_boolean));
    EXPECT_FALSE(json_object_get_boolean(key(plain, "reset_position_set")));
    // No reset is running, so the counts must be absent altogether, not sent as zero.
    EXPECT_EQ(key(plain, "users_moved"), nullptr);
    EXPECT_EQ(key(plain, "users_total"), nullptr);

    // The reset starts now and one of the two users moved after it, hence 1 of 2.
    ASSERT_TRUE(db_global_apb_update({true, 0, 0, 1, now()}));
    HttpAnswer counting = http("GET", "/apiv1/apb/global");
    EXPECT_EQ(value_of(counting, "users_moved"), 1) << counting.body;
    EXPECT_EQ(value_of(counting, "users_total"), 2) << counting.body;
}

// Each of the first four bodies leaves out a different key, and the last is valid JSON but not an
// object.
TEST_F(ApbRoutes, PutNeedsEveryKey) {
    const char *bodies[] = {
        R"({"reset_time_set": 0, "reset_time_end": 0, "reset_position_set": false})",
        R"({"enabled": true, "reset_time_end": 0, "reset_position_set": false})",
        R"({"enabled": true, "reset_time_set": 0, "reset_position_set": false})",
        R"({"enabled": true, "reset_time_set": 0, "reset_time_end": 0})",
        R"([])",
    };
    // The stored values differ from those in the bodies, so a refused request that was stored all
    // the same would show at the end.
    ASSERT_TRUE(db_global_apb_update({false, 5, 6, 0, 0}));
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        HttpAnswer a = http("PUT", "/apiv1/apb/global", body);
        EXPECT_EQ(err(a), "20") << a.body;
    }
    GlobalApbRecord stored;
    ASSERT_TRUE(db_global_apb_get(stored));
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.reset_time_set, 5);
}

TEST_F(ApbRoutes, PutStartsAPositionResetOnceAndKeepsItsStartWhenSavedAgain) {
    two_users(0);
    // The start in the body is never taken.
    const int64_t before = now();
    HttpAnswer started = http("PUT", "/apiv1/apb/global",
                              R"({"enabled": true, "reset_time_set": 0, "reset_time_end": 0,
                                  "reset_position_set": true, "reset_position_start": 5})");
    ASSERT_EQ(started.status, 200) << started.body;
    const int64_t start = value_of(started, "reset_position_start");
    // The server picks the start somewhere between the two clock readings. The 5 sent in the body
    // lies far below that range, so using it would fail here.
    EXPECT_GE(start, before);
    EXPECT_LE(start, now());
    EXPECT_EQ(value_of(started, "users_moved"), 0);
    EXPECT_EQ(value_of(started, "users_total"), 2);

    // Saved again while it runs: the reset keeps counting from its start.
    ASSERT_TRUE(db_global_apb_update({true, 0, 0, 1, 1000}));
    HttpAnswer again = http("PUT", "/apiv1/apb/global",
                            R"({"enabled": false, "reset_time_set": 1, "reset_time_end": 99,
                                "reset_position_set": true})");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(value_of(again, "reset_position_start"), 1000);
    EXPECT_FALSE(json_object_get_boolean(key(again, "enabled")));
    EXPECT_EQ(value_of(again, "reset_time_end"), 99);

    // Switching the reset off must clear its start to 0 and drop the counts. Both the answer and
    // the stored row are checked, since either could be right alone.
    HttpAnswer stopped = http("PUT", "/apiv1/apb/global",
                              R"({"enabled": true, "reset_time_set": 0, "reset_time_end": 0,
                                  "reset_position_set": false})");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(value_of(stopped, "reset_position_start"), 0);
    EXPECT_EQ(key(stopped, "users_moved"), nullptr);
    GlobalApbRecord stored;
    ASSERT_TRUE(db_global_apb_get(stored));
    EXPECT_EQ(stored.reset_position_set, 0);
    EXPECT_EQ(stored.reset_position_start, 0);
}

TEST_F(ApbRoutes, WebSocketReadAnswersOnTopicApbAndUpdateStores) {
    // The update must change enabled from true to false and the times from 0 to 3 and 4, so the
    // checks below cannot pass on the values stored here.
    ASSERT_TRUE(db_global_apb_update({true, 0, 0, 1, 1000}));
    ChildResult client =
        run_child({"/usr/bin/python3", ORVO_SOURCE_DIR "/orvo-access-control/access/tests/apb_ws_client.py",
                   std::to_string(family_server_port())},
                  60);
    // The client makes its own checks of the READ answer and reports through its exit status; its
    // output is shown when that is not 0.
    EXPECT_EQ(client.status, 0) << client.output;
    GlobalApbRecord stored;
    ASSERT_TRUE(db_global_apb_get(stored));
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.reset_time_set, 3);
    EXPECT_EQ(stored.reset_time_end, 4);
    // Saved again while the reset runs: its start stays.
    EXPECT_EQ(stored.reset_position_set, 1);
    EXPECT_EQ(stored.reset_position_start, 1000);
}

} // namespace
