// Log inserts and deletes against a scripted daemon on loopback.
#include "client.hpp"
#include "connected_client.hpp"

#include <libmdbp/mdbp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

using namespace std::chrono_literals;
using mdbp_test::json_equal;

namespace {

// Plays both ends of the log calls. Each call is started through call(), which hands back a
// future; the test then reads the request from daemon_, checks its type and JSON, sends a scripted
// reply and only then collects the Answer. The order matters, because a call that was sent ends
// only when a reply arrives or its wait runs out. Inserts travel as 0x20 and are answered by 0x21,
// deletes as 0x22 and 0x23. In an Answer, ok tells whether a reply came and status carries the
// daemon's verdict, so a refused insert has ok 1 and status 1.
class LogRemote : public mdbp_test::ConnectedClient {};

// Uses the wall clock in milliseconds, the unit of an entry's time field, so the stamp can be
// bracketed between two readings.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(LogRemote, InsertSendsAStampedEntryAndTheVerdictIsTheStatus) {
    std::int64_t before = now_ms();
    auto pending = call([] { return mdbp_log_insert(3, 1, 2, nullptr); });
    auto request = daemon_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x20);
    tul::JsonPtr sent(json_tokener_parse(request->payload.c_str()));
    ASSERT_TRUE(sent) << request->payload;
    // Captures sent by reference, so after sent.reset() further down it looks in the second
    // request. The pointer it returns is borrowed from sent and must not be released.
    auto field = [&](const char *key) {
        json_object *v = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(sent.get(), key, &v)) << key;
        return v;
    };
    EXPECT_EQ(json_object_get_int(field("level")), 3);
    EXPECT_EQ(json_object_get_int(field("origin")), 1);
    EXPECT_EQ(json_object_get_int(field("type")), 2);
    // No data goes out as an empty object.
    EXPECT_TRUE(json_equal(json_object_to_json_string(field("data")), "{}"));
    std::int64_t time = json_object_get_int64(field("time"));
    EXPECT_GE(time, before);
    EXPECT_LE(time, now_ms());
    // The id is a uid of this device, made now.
    std::int64_t id = json_object_get_int64(field("id"));
    // A second uid made right after the insert is the yardstick: it must be larger, carry the same
    // 24 bits above the low byte, and have an upper half at most one ahead.
    std::int64_t next = mdbp_uid_generate();
    EXPECT_GT(next, id);
    EXPECT_EQ((id >> 8) & 0xFFFFFF, (next >> 8) & 0xFFFFFF);
    EXPECT_LE((next >> 32) - (id >> 32), 1);
    ASSERT_TRUE(daemon_.send(0x21, R"({"status":0,"msg":""})"));
    Answer a = pending.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.status, 0);

    // A refusal still counts as answered; the caller keeps its data.
    json_object *data = json_tokener_parse(R"({"door":4,"who":["ann"]})");
    pending = call([data] { return mdbp_log_insert(1, 2, 3, data); });
    request = daemon_.read();
    ASSERT_TRUE(request);
    sent.reset(json_tokener_parse(request->payload.c_str()));
    EXPECT_TRUE(json_equal(json_object_to_json_string(field("data")), R"({"door":4,"who":["ann"]})"));
    ASSERT_TRUE(daemon_.send(0x21, R"({"status":1,"msg":"Malformed request packet"})"));
    a = pending.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.msg, "Malformed request packet");
    // json_object_put returns 1 only when it drops the last reference. An insert that had released
    // the object or kept a reference of its own would break this.
    EXPECT_EQ(json_object_put(data), 1) << "the caller's reference was taken or left behind";
}

TEST_F(LogRemote, AnEntryWrittenAgainKeepsItsTimeAndId) {
    json_object *data = json_tokener_parse(R"({"msg":"again"})");
    // The id is 4294967296 + 168496128 + 7 = 4463463431, the number expected in the payload below.
    // It needs more than 32 bits, so a narrowed id would show.
    const mdbp_log entry{1700000000123, 4294967296 + 0x0A0B0C00 + 7, 1, 3, 12, data};
    for (const char *data_json : {R"({"msg":"again"})", "{}"}) {
        // The lambda holds this copy by reference; it stays alive because pending.get() ends the
        // call within the same pass.
        mdbp_log sent_entry = entry;
        if (std::string(data_json) == "{}")
            sent_entry.data = nullptr;
        auto pending = call([&sent_entry] { return mdbp_log_insert_entry(&sent_entry); });
        auto request = daemon_.read();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->type, 0x20);
        const std::string want = R"({"time":1700000000123,"id":4463463431,"level":1,"origin":3,"type":12,"data":)" +
                                 std::string(data_json) + "}";
        EXPECT_TRUE(json_equal(request->payload, want.c_str())) << request->payload;
        ASSERT_TRUE(daemon_.send(0x21, R"({"status":0,"msg":""})"));
        Answer a = pending.get();
        EXPECT_EQ(a.ok, 1);
        EXPECT_EQ(a.status, 0);
    }
    EXPECT_EQ(json_object_put(data), 1) << "the caller's reference was taken or left behind";
    // A null entry is refused with status 1, and no request is read for it here.
    EXPECT_EQ(mdbp_log_insert_entry(nullptr), 0);
    EXPECT_EQ(mdbp_status(), 1);
}

TEST_F(LogRemote, DeletesSendTheirMethodAndArguments) {
    // Only time and id may reach the payload: the nines in the second entry must not appear there,
    // and its negative id has to keep its sign.
    const mdbp_log two[] = {{1700000000123, 77, 0, 0, 0, nullptr}, {1700000000999, -5, 9, 9, 9, nullptr}};
    struct Case {
        const char *what;
        std::function<int()> fn;
        const char *payload;
    } cases[] = {
        {"by id", [] { return mdbp_log_delete_by_id(1700000000123, 4294967296); },
         R"({"method":1,"entries":[{"time":1700000000123,"id":4294967296}]})"},
        {"several", [&] { return mdbp_log_delete_multiple_by_id(two, 2); },
         R"({"method":1,"entries":[{"time":1700000000123,"id":77},{"time":1700000000999,"id":-5}]})"},
        {"none", [] { return mdbp_log_delete_multiple_by_id(nullptr, 0); }, R"({"method":1,"entries":[]})"},
        {"window in seconds", [] { return mdbp_log_delete_in_timewindow(1700000000, 1700003600); },
         R"({"method":2,"start":1700000000,"stop":1700003600})"},
        {"all", [] { return mdbp_log_delete_all(); }, R"({"method":3})"},
    };
    for (const Case &c : cases) {
        auto pending = call(c.fn);
        auto request = daemon_.read();
        ASSERT_TRUE(request) << c.what;
        EXPECT_EQ(request->type, 0x22) << c.what;
        EXPECT_TRUE(json_equal(request->payload, c.payload)) << c.what << ": " << request->payload;
        ASSERT_TRUE(daemon_.send(0x23, R"({"status":0,"msg":""})"));
        Answer a = pending.get();
        EXPECT_EQ(a.ok, 1) << c.what;
        EXPECT_EQ(a.status, 0) << c.what;
    }
    // A null list is accepted only with a count of 0, which sent an empty entries array above;
    // with a count of 3 it is refused.
    EXPECT_EQ(mdbp_log_delete_multiple_by_id(nullptr, 3), 0);
    EXPECT_EQ(mdbp_status(), 1);
}

TEST_F(LogRemote, UnansweredRequestsTimeOut) {
    mdbp::client_set_response_timeout(200ms);
    auto pending = call([] { return mdbp_log_delete_all(); });
    // Takes the first request off the connection without answering it, so that the read after the
    // second call sees the second request.
    ASSERT_TRUE(daemon_.read());
    Answer a = pending.get();
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.status, 5);
    EXPECT_EQ(a.msg, "timed out while waiting for a response");
    // The late answer is not the next call's.
    pending = call([] { return mdbp_log_delete_all(); });
    ASSERT_TRUE(daemon_.read());
    // Both replies are sent after the second request. The first belongs to the call that gave up;
    // taking it would give status 1 and "late" instead of 0.
    ASSERT_TRUE(daemon_.send(0x23, R"({"status":1,"msg":"late"})"));
    ASSERT_TRUE(daemon_.send(0x23, R"({"status":0,"msg":""})"));
    a = pending.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.status, 0);
}

// Uses plain TEST, so the fixture's connection is never set up and both calls fail with status 10.
TEST(LogRemoteWithoutServer, CallsFailOnTheClosedConnection) {
    EXPECT_EQ(mdbp_log_insert(1, 1, 1, nullptr), 0);
    EXPECT_EQ(mdbp_status(), 10);
    EXPECT_STREQ(mdbp_status_msg(), "The connection to the server is not open");
    EXPECT_EQ(mdbp_log_delete_by_id(1, 2), 0);
    EXPECT_EQ(mdbp_status(), 10);
}

} // namespace
