// The members calls against a scripted daemon on loopback, and the member
// object the daemon writes.
#include "client.hpp"
#include "connected_client.hpp"

#include <libmdbp/mdbp.h>
#include <libmdbp/protocol.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using mdbp_test::json_equal;

namespace mdbp {
// Drives the member calls against a scripted daemon: call() starts one, the test reads and
// compares the request, sends a reply whose type is the request's plus one, and takes the result
// from the future. member_json builds the objects the daemon sends, and collect stores what the
// status handler receives in a Members object that must outlive the call. Much of the code checks
// that a late reply is never taken for the next call's, which is why late and own replies differ
// in content. The last tests need no connection and check the object's encoding, its decoding and
// the code texts. This declaration gives the deadline test access to the wait chosen for a
// response type.
std::chrono::milliseconds response_timeout(std::uint8_t response);
}

namespace {

// A member object as the daemon sends it, with fields replaced or dropped.
std::string member_json(const std::string &hostname, const std::string &changes = "") {
    // The log_index is 2^32 + 3, so a reader that kept only 32 bits would see 3. The serial number
    // is the one key here that a valid object may lack.
    tul::JsonPtr m(json_tokener_parse(R"({"serialno":"QVX1","name":"Gate","address":"10.0.0.2","ping_time":12,
        "online":true,"role":2,"term":7,"log_index":4294967299,"port":5301,"connection_method":"BROKER",
        "resolve_mechanism":"KVR-NETWORK-DISCOVERY"})"));
    json_object_object_add(m.get(), "hostname", json_object_new_string(hostname.c_str()));
    if (!changes.empty()) {
        tul::JsonPtr c(json_tokener_parse(changes.c_str()));
        // Walks the changes while editing the member, so deleting a key does not disturb the loop.
        // The extra json_object_get is needed because adding hands a reference to the member while
        // the changes object still releases its own.
        json_object_object_foreach(c.get(), key, value) {
            if (json_object_is_type(value, json_type_string) &&
                std::strcmp(json_object_get_string(value), "<drop>") == 0)
                json_object_object_del(m.get(), key);
            else
                json_object_object_add(m.get(), key, json_object_get(value));
        }
    }
    // The returned text belongs to the JSON object; it is copied into the std::string before that
    // object is released.
    return json_object_to_json_string_ext(m.get(), JSON_C_TO_STRING_PLAIN);
}

struct Members {
    std::vector<mdbp_member> seen;
    std::function<void()> during; // runs inside the first handler call
};

// Copies the record into seen, so the tests can look at it after the call has ended. The size is
// checked after the push, so 1 means this is the first member.
int collect(const mdbp_member *member, void *arg) {
    auto *members = static_cast<Members *>(arg);
    members->seen.push_back(*member);
    if (members->during && members->seen.size() == 1)
        members->during();
    return 0; // not looked at
}

class MemberCalls : public mdbp_test::ConnectedClient {
  protected:
    void TearDown() override {
        // Removes the handler before the connection is taken down, so that one test's handler is
        // not left set for the next.
        mdbp_client_set_meta_event_handler(nullptr, nullptr);
        ConnectedClient::TearDown();
    }

    // The call keeps a reference to members, so the caller has to keep the object alive until it
    // has taken the result from the future.
    std::future<Answer> status_call(Members &members) {
        return call([&members] { return mdbp_meta_get_member_status(collect, &members); });
    }
};

TEST_F(MemberCalls, StatusHandsOverEveryMemberItCanRead) {
    const std::string long_host(200, 'h');
    // "Zoë" cut at 63 bytes must not leave half of the two-byte letter.
    const std::string long_name = std::string(62, 'n') + "\xc3\xab";
    struct Case {
        const char *what;
        std::string response;
        int ok;
        std::int32_t status;
        const char *msg;
        // Counts handler calls, also for a call that fails in the end: with an unreadable second
        // member the first has already been handed over, so this is 1 although ok is 0.
        std::size_t delivered;
    } cases[] = {
        {"no members", "[]", 1, 0, "", 0},
        {"two members", "[" + member_json("a") + "," + member_json("b") + "]", 1, 0, "", 2},
        {"without serial number", "[" + member_json("a", R"({"serialno":"<drop>"})") + "]", 1, 0, "", 1},
        {"unknown connection method", "[" + member_json("a", R"({"connection_method":"WIFI"})") + "]", 1, 1,
         "Member uses invalid or unknown connection method\n", 1},
        {"unknown resolve mechanism", "[" + member_json("a", R"({"resolve_mechanism":"dns"})") + "]", 1, 1,
         "Member uses invalid or unknown resolve mechanism\n", 1},
        {"over-long texts",
         "[" + member_json(long_host, R"({"name":")" + long_name + R"(","serialno":"0123456789abcdefXYZ"})") + "]", 1,
         0, "", 1},
        {"second one unreadable", "[" + member_json("a") + "," + member_json("b", R"({"online":"<drop>"})") + "]", 0, 1,
         "got invalid member from the server", 1},
        {"port out of range", "[" + member_json("a", R"({"port":65536})") + "]", 0, 1,
         "got invalid member from the server", 0},
        {"not a list", member_json("a"), 0, 1, "got invalid member list from the server", 0},
    };
    for (const Case &c : cases) {
        Members members;
        auto pending = status_call(members);
        auto request = daemon_.read();
        ASSERT_TRUE(request) << c.what;
        EXPECT_EQ(request->type, 0x30);
        EXPECT_EQ(request->payload, "") << "a status request has no body";
        ASSERT_TRUE(daemon_.send(0x31, c.response));
        Answer a = pending.get();
        // The return value and the status are checked apart because they can differ: an unknown
        // connection method still delivers the member and returns 1, but leaves status 1 and a
        // message.
        EXPECT_EQ(a.ok, c.ok) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
        EXPECT_EQ(members.seen.size(), c.delivered) << c.what;
    }

    // What a member record holds.
    Members members;
    auto pending = status_call(members);
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json(long_host, R"({"name":")" + long_name + R"(","serialno":"<drop>",
        "connection_method":"WIFI"})") + "]"));
    ASSERT_EQ(pending.get().ok, 1);
    ASSERT_EQ(members.seen.size(), 1u);
    const mdbp_member &m = members.seen[0];
    // 200 letters are sent and 127 arrive: an over-long hostname is cut, not refused.
    EXPECT_EQ(std::string(m.hostname), std::string(127, 'h'));
    // The name sent is 62 letters plus a two-byte one, 64 bytes. A cut at 63 would keep half of
    // the last letter, so that letter goes entirely.
    EXPECT_EQ(std::string(m.name), std::string(62, 'n'));
    EXPECT_STREQ(m.serialno, "");
    EXPECT_STREQ(m.address, "10.0.0.2");
    EXPECT_EQ(m.ping_time, 12);
    EXPECT_TRUE(m.online);
    EXPECT_EQ(m.role, 2);
    EXPECT_EQ(m.term, 7);
    EXPECT_EQ(m.log_index, 4294967299);
    EXPECT_EQ(m.port, 5301);
    // "WIFI" is not a known text and is read as code 0, which is also LAN. The record alone cannot
    // tell the two apart; the call's status does.
    EXPECT_EQ(m.connection_method, MDBP_CONNECTION_LAN);
    EXPECT_EQ(m.resolve_mechanism, MDBP_RESOLVE_KVR_NETWORK_DISCOVERY);

    // Without a handler the call is refused before any exchange with the daemon.
    EXPECT_EQ(mdbp_meta_get_member_status(nullptr, nullptr), 0);
    EXPECT_EQ(mdbp_status(), 1);
    EXPECT_STREQ(mdbp_status_msg(), "no member handler is set");
}

TEST_F(MemberCalls, AddsSendTheMemberAndReportTheGroupsVerdict) {
    // The expected payloads show how the arguments are turned into text: an address is sent as
    // resolved_address with STATIC but dropped with DNS, a null key becomes an empty string, and
    // the unknown connection code 7 is sent as "UNKNOWN" instead of being refused.
    struct Case {
        const char *what;
        std::function<int()> fn;
        const char *payload;
    } requests[] = {
        {"auto, DNS with an address",
         [] { return mdbp_meta_add_member_auto_namespace("Gate", "k1", "gate-2", 5301, 1, 1, "10.0.0.9"); },
         R"({"name":"Gate","key":"k1","hostname":"gate-2","port":5301,"connection_method":"BROKER",
             "resolve_mechanism":"DNS"})"},
        {"auto, static with an address",
         [] { return mdbp_meta_add_member_auto_namespace("Gate", nullptr, "gate-2", 0, 0, 0, "10.0.0.9"); },
         R"({"name":"Gate","key":"","hostname":"gate-2","port":0,"connection_method":"LAN",
             "resolve_mechanism":"STATIC","resolved_address":"10.0.0.9"})"},
        {"auto, static without an address",
         [] { return mdbp_meta_add_member_auto_namespace("Gate", "k", "gate-2", 65535, 7, 3, nullptr); },
         R"({"name":"Gate","key":"k","hostname":"gate-2","port":65535,"connection_method":"UNKNOWN",
             "resolve_mechanism":"KVR-NETWORK-DISCOVERY"})"},
        {"all namespaces",
         [] {
             // The arrays live inside the lambda, so they last exactly until the call has
             // returned, by which time the payload is built.
             char k1[] = "secret", k2[] = "";
             mdbp_namespace list[] = {{{'d', 'f', 'l', 't'}, k1}, {{'s', 'i', 't', 'e'}, k2}};
             return mdbp_meta_add_member_all_namespaces("Gate", list, 2, "gate-3", 5302, 0, 2, nullptr);
         },
         R"({"name":"Gate","hostname":"gate-3","port":5302,"connection_method":"LAN","resolve_mechanism":"BROKER",
             "namespaces":[{"name":"dflt","key":"secret"},{"name":"site","key":""}]})"},
    };
    // Only an explicit false result is a refusal. A reply without the key counts as accepted, as
    // the empty object shows.
    struct Verdict {
        const char *response;
        int ok;
        std::int32_t status;
        const char *msg;
    } verdicts[] = {
        {R"({"result":false})", 0, 1, "grouptalk management error"},
        {R"({})", 1, 0, ""},
        {R"({"result":true})", 1, 0, ""},
    };
    // Pairs each request with each verdict, 4 x 3 = 12 exchanges on one connection, so a refusal
    // must not colour the call after it.
    for (const Case &c : requests)
        for (const Verdict &v : verdicts) {
            auto pending = call(c.fn);
            auto request = daemon_.read();
            ASSERT_TRUE(request) << c.what;
            EXPECT_EQ(request->type, 0x32);
            EXPECT_TRUE(json_equal(request->payload, c.payload)) << c.what << ": " << request->payload;
            ASSERT_TRUE(daemon_.send(0x33, v.response));
            Answer a = pending.get();
            EXPECT_EQ(a.ok, v.ok) << c.what << " " << v.response;
            EXPECT_EQ(a.status, v.status) << c.what << " " << v.response;
            EXPECT_EQ(a.msg, v.msg) << c.what << " " << v.response;
        }

    // Refused before anything is sent.
    mdbp_namespace short_name[] = {{{'a', 'b', 'c', '\0'}, nullptr}};
    // A name of three letters and a zero, here with a null key, is refused with status 1.
    EXPECT_EQ(mdbp_meta_add_member_all_namespaces("Gate", short_name, 1, "gate-3", 1, 0, 0, nullptr), 0);
    EXPECT_EQ(mdbp_status(), 1);
    // 65535 was accepted above, so 65536 and -1 lie just outside the port range at either end.
    EXPECT_EQ(mdbp_meta_add_member_auto_namespace("Gate", "", "gate-3", 65536, 0, 0, nullptr), 0);
    EXPECT_EQ(mdbp_meta_add_member_auto_namespace("Gate", "", "gate-3", -1, 0, 0, nullptr), 0);
    EXPECT_EQ(mdbp_meta_add_member_auto_namespace("Gate", "", nullptr, 1, 0, 0, nullptr), 0);
    // Covers all four refused calls at once: had one of them written a request, the daemon would
    // have seen it by now.
    EXPECT_TRUE(daemon_.quiet_for(200ms));
}

TEST_F(MemberCalls, RenameAndRemoveReportTheirAnswer) {
    auto pending = call([] { return mdbp_meta_update_member("gate-2", "Back gate"); });
    auto request = daemon_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x36);
    EXPECT_TRUE(json_equal(request->payload, R"({"hostname":"gate-2","name":"Back gate"})"));
    ASSERT_TRUE(daemon_.send(0x37, R"({"result":true})"));
    EXPECT_EQ(pending.get().ok, 1);

    pending = call([] { return mdbp_meta_update_member("gate-9", "x"); });
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x37, R"({"result":false})"));
    Answer a = pending.get();
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.msg, "grouptalk management error");

    pending = call([] { return mdbp_meta_delete_member("gate-2"); });
    request = daemon_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x34);
    EXPECT_TRUE(json_equal(request->payload, R"({"hostname":"gate-2"})"));
    // A delete is confirmed by the reply itself; an empty body counts as success, with status 0.
    ASSERT_TRUE(daemon_.send(0x35, ""));
    a = pending.get();
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.status, 0);

    mdbp::client_set_response_timeout(200ms);
    // No reply is scripted for this call, so get() returns once the 200 ms are over.
    a = call([] { return mdbp_meta_delete_member("gate-2"); }).get();
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.status, 5);
    EXPECT_EQ(a.msg, "timed out while waiting for a response");
}

TEST(MemberDeadlines, AddAndRemoveOutwaitTheDatabaseDaemon) {
    // The database daemon gives the group messaging daemon 25 s on these two
    // before it answers; status and rename are answered within 2 s there.
    EXPECT_EQ(mdbp::response_timeout(0x33), 30s);
    EXPECT_EQ(mdbp::response_timeout(0x35), 30s);
    EXPECT_GT(mdbp::response_timeout(0x33), 25s);
    EXPECT_EQ(mdbp::response_timeout(0x31), 5s);
    EXPECT_EQ(mdbp::response_timeout(0x37), 5s);
}

// Deadlines at a fiftieth: add and delete wait 600 ms, status and rename
// 100 ms. An answer 300 ms late is in time for the first two only; a call
// that gave up does not take its late answer for the next call's.
TEST_F(MemberCalls, SlowAnswersAreWaitedForOnlyByAddAndDelete) {
    mdbp::client_set_timeout_divisor(50);
    Members members;
    // The flag waits says whether the reply, sent 300 ms after the request was read, still falls
    // within the call's deadline; it decides which half of the loop body applies.
    struct Case {
        const char *what;
        std::uint8_t request;
        std::uint8_t response;
        std::function<int()> fn;
        std::string late_answer;
        std::string own_answer;
        bool waits;
    };
    // Late and own replies are opposites, a true result against a false one or two different
    // hostnames, so a mix-up shows in the outcome. The delete needs no own reply because its case
    // ends after the first call.
    const std::vector<Case> cases = {
        {"status", 0x30, 0x31, [&] { return mdbp_meta_get_member_status(collect, &members); },
         "[" + member_json("late") + "]", "[" + member_json("own") + "]", false},
        {"add", 0x32, 0x33,
         [] { return mdbp_meta_add_member_auto_namespace("G", "k", "gate-5", 5301, 0, 1, nullptr); },
         R"({"result":true})", R"({"result":false})", true},
        {"update", 0x36, 0x37, [] { return mdbp_meta_update_member("gate-5", "Side gate"); }, R"({"result":true})",
         R"({"result":false})", false},
        {"delete", 0x34, 0x35, [] { return mdbp_meta_delete_member("gate-5"); }, "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        members.seen.clear();
        auto pending = call(c.fn);
        auto request = daemon_.read();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->type, c.request);
        // For status and update the call has given up long before this sleep ends, so the late
        // reply is sent before the next request exists.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(daemon_.send(c.response, c.late_answer));
        Answer first = pending.get();
        if (c.waits) {
            EXPECT_EQ(first.ok, 1) << first.msg;
            continue;
        }
        EXPECT_EQ(first.ok, 0);
        EXPECT_EQ(first.status, 5);
        // Checked before the second call, since that one fills the same object: the late list must
        // not have reached the handler.
        EXPECT_TRUE(members.seen.empty());

        // The next call of the type reads its own answer, not the late one.
        pending = call(c.fn);
        ASSERT_TRUE(daemon_.read());
        ASSERT_TRUE(daemon_.send(c.response, c.own_answer));
        Answer second = pending.get();
        // A list is recognised by the hostname delivered. An update has only its result, so there
        // the refusal is the proof that its own reply was read.
        if (c.response == 0x31) {
            EXPECT_EQ(second.ok, 1);
            ASSERT_EQ(members.seen.size(), 1u);
            EXPECT_STREQ(members.seen[0].hostname, "own");
        } else {
            EXPECT_EQ(second.ok, 0);
            EXPECT_EQ(second.msg, "grouptalk management error");
        }
    }

    // An add that gave up: its late acceptance is not the next add's answer.
    auto add = [] { return mdbp_meta_add_member_auto_namespace("G", "k", "gate-6", 5301, 0, 1, nullptr); };
    // In the loop the late reply came before the next request; here it comes while the second add
    // is already waiting. Nothing answers the first add, so it runs its full 600 ms.
    auto pending = call(add);
    ASSERT_TRUE(daemon_.read());
    EXPECT_EQ(pending.get().status, 5);
    pending = call(add);
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x33, R"({"result":true})"));
    // The true result sent just before is owed to the first add. If the second took it, ok would
    // be 1.
    ASSERT_TRUE(daemon_.send(0x33, R"({"result":false})"));
    Answer own = pending.get();
    EXPECT_EQ(own.ok, 0);
    EXPECT_EQ(own.msg, "grouptalk management error");
}

TEST_F(MemberCalls, AnAddWhoseConnectionClosesFailsAtOnceAndTheNextGetsItsAnswer) {
    // The add would wait 30 s: the closed connection ends the wait, since
    // the answer could only have come on it.
    auto add = [] { return mdbp_meta_add_member_auto_namespace("G", "k", "gate-7", 5301, 0, 1, nullptr); };
    auto pending = call(add);
    ASSERT_TRUE(daemon_.read());
    daemon_.drop();
    // Three seconds is far below the 30 s deadline, so a future that is ready by then shows that
    // the drop ended the wait, not the timeout.
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    Answer lost = pending.get();
    EXPECT_EQ(lost.ok, 0);
    EXPECT_EQ(lost.status, 10);

    // The client connects again by itself. The next add waits for this accept, since a call made
    // while the connection is closed fails with status 10.
    ASSERT_TRUE(daemon_.accept()) << "no reconnect";
    pending = call(add);
    ASSERT_TRUE(daemon_.read());
    // Must count as the new add's reply. Were the lost add's reply still expected on the new
    // connection, this one would be skipped as late.
    ASSERT_TRUE(daemon_.send(0x33, R"({"result":true})"));
    Answer own = pending.get();
    EXPECT_EQ(own.ok, 1) << own.msg;
}

TEST_F(MemberCalls, EachAnswerStaysWithItsCall) {
    // A status call that timed out: its late list must not reach the next one.
    mdbp::client_set_response_timeout(300ms);
    Members first;
    auto pending = status_call(first);
    ASSERT_TRUE(daemon_.read());
    EXPECT_EQ(pending.get().status, 5);
    // Zero does not mean giving up at once: the calls below still wait for their replies.
    mdbp::client_set_response_timeout(0ms);

    Members second;
    pending = status_call(second);
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json("late") + "]"));
    // The late list has one member and the own list two, so both the count and the hostnames tell
    // which was read.
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json("own-1") + "," + member_json("own-2") + "]"));
    EXPECT_EQ(pending.get().ok, 1);
    EXPECT_TRUE(first.seen.empty());
    ASSERT_EQ(second.seen.size(), 2u);
    EXPECT_STREQ(second.seen[0].hostname, "own-1");
    EXPECT_STREQ(second.seen[1].hostname, "own-2");

    // While a status call hands its list over, an add's answer arrives:
    // each call reads its own.
    Members third;
    // Declared outside the lambda because the lambda only starts the add; its result is taken
    // after the status call is over.
    std::future<Answer> add;
    // Runs inside the first handler call, while the test's main flow is blocked in pending.get(),
    // so the daemon's part for the add has to be played from here.
    third.during = [&] {
        add = call([] { return mdbp_meta_add_member_auto_namespace("G", "k", "gate-5", 1, 0, 1, nullptr); });
        ASSERT_TRUE(daemon_.read());
        ASSERT_TRUE(daemon_.send(0x33, R"({"result":false})"));
        // The add has to finish while the status call is still handing over its list. If it had to
        // wait for that call to end, this would time out.
        ASSERT_EQ(add.wait_for(3s), std::future_status::ready);
    };
    pending = status_call(third);
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json("m-1") + "," + member_json("m-2") + "]"));
    EXPECT_EQ(pending.get().ok, 1);
    ASSERT_EQ(third.seen.size(), 2u);
    EXPECT_STREQ(third.seen[1].hostname, "m-2");
    EXPECT_EQ(add.get().msg, "grouptalk management error");
}

// Carries results from the handler back to the test. The starting value -1 is neither 0 nor 1, so
// a result that was never written would be noticed.
struct FromHandler {
    int status_result = -1;
    std::string status_msg;
    int delete_result = -1;
    std::promise<void> done;
};

TEST_F(MemberCalls, FromAnEventHandlerRequestsAreOnlySent) {
    FromHandler h;
    // The handler is a plain function pointer, so the lambda captures nothing and reaches its
    // state through arg.
    mdbp_client_set_meta_event_handler(
        [](const mdbp_meta_event *, void *arg) {
            auto *state = static_cast<FromHandler *>(arg);
            Members members;
            state->status_result = mdbp_meta_get_member_status(collect, &members);
            // The message is copied at once, before the delete that follows can replace it.
            state->status_msg = mdbp_status_msg();
            state->delete_result = mdbp_meta_delete_member("gate-2");
            // Comes last: the test reads the other fields only after this promise is fulfilled, so
            // they must all be written by then.
            state->done.set_value();
        },
        &h);
    ASSERT_TRUE(daemon_.send(0x42, R"({"type":2,"status":0,"hostname":"gate-2","is_self":false})"));
    ASSERT_EQ(h.done.get_future().wait_for(3s), std::future_status::ready) << "handler blocked";
    EXPECT_EQ(h.status_result, 0);
    EXPECT_EQ(h.status_msg, "the member list cannot be read from an event handler");
    EXPECT_EQ(h.delete_result, 1);
    // The reads run from left to right, so r1 is the status request. It was sent although the call
    // returned 0, since only reading the list is refused there; the delete returned 1 without any
    // reply.
    auto r1 = daemon_.read(), r2 = daemon_.read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->type, 0x30);
    EXPECT_EQ(r2->type, 0x34);
    // Their answers are nobody's: the next status call gets its own.
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json("stale") + "]"));
    // Both replies are sent before the next status request is made. A client that kept the first
    // for whoever asks next would deliver "stale" below.
    ASSERT_TRUE(daemon_.send(0x35, ""));
    Members members;
    auto pending = status_call(members);
    ASSERT_TRUE(daemon_.read());
    ASSERT_TRUE(daemon_.send(0x31, "[" + member_json("fresh") + "]"));
    EXPECT_EQ(pending.get().ok, 1);
    ASSERT_EQ(members.seen.size(), 1u);
    EXPECT_STREQ(members.seen[0].hostname, "fresh");
}

TEST(MemberObject, WhatTheDaemonWritesTheClientReads) {
    // Starts zeroed because the whole record is compared byte by byte later, including what
    // follows the end of each text.
    mdbp_member m{};
    std::strcpy(m.hostname, "gate-2");
    std::strcpy(m.serialno, "QVX123456789012");
    std::strcpy(m.name, "Gäte");
    std::strcpy(m.address, "192.168.1.20");
    m.ping_time = -1;
    m.online = true;
    m.role = 3;
    m.term = INT64_MAX;
    m.log_index = 1;
    m.port = 65535;
    m.connection_method = MDBP_CONNECTION_BROKER;
    m.resolve_mechanism = MDBP_RESOLVE_DNS;
    tul::JsonPtr object = mdbp::encode_member(m);
    ASSERT_TRUE(object);
    EXPECT_TRUE(json_equal(json_object_to_json_string(object.get()),
                           R"({"hostname":"gate-2","serialno":"QVX123456789012","name":"Gäte","address":"192.168.1.20",
                               "ping_time":-1,"online":true,"role":3,"term":9223372036854775807,"log_index":1,
                               "port":65535,"connection_method":"BROKER","resolve_mechanism":"DNS"})"));
    mdbp_member back;
    // Both flags start as true, so finding them false shows that decoding writes them even when
    // nothing is unknown.
    bool unknown_method = true, unknown_mechanism = true;
    ASSERT_TRUE(mdbp::decode_member(object.get(), back, &unknown_method, &unknown_mechanism));
    EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
    EXPECT_FALSE(unknown_method);
    EXPECT_FALSE(unknown_mechanism);

    // An unknown code is written as "UNKNOWN" and read back as 0, flagged.
    m.connection_method = 9;
    m.resolve_mechanism = -1;
    object = mdbp::encode_member(m);
    ASSERT_TRUE(mdbp::decode_member(object.get(), back, &unknown_method, &unknown_mechanism));
    EXPECT_TRUE(unknown_method);
    EXPECT_TRUE(unknown_mechanism);
    // 0 is also the code of LAN and STATIC, so only the flags set above reveal that the text was
    // not recognised.
    EXPECT_EQ(back.connection_method, 0);
    EXPECT_EQ(back.resolve_mechanism, 0);

    // Every key but the serial number is required, with its type.
    for (const char *key : {"hostname", "name", "address", "ping_time", "online", "role", "term", "log_index", "port",
                            "connection_method", "resolve_mechanism"}) {
        // Builds a change such as {"port":"<drop>"}, which makes member_json leave out that one
        // key.
        tul::JsonPtr o(json_tokener_parse(member_json("a", std::string(R"({")") + key + R"(":"<drop>"})").c_str()));
        EXPECT_FALSE(mdbp::decode_member(o.get(), back)) << key;
        // The record still held "gate-2" from the decode above. A failed decode must clear it,
        // even when the hostname was readable and another key was missing.
        EXPECT_STREQ(back.hostname, "") << "left zeroed";
    }
    // Each change breaks one rule: a number is no boolean, -1 is no port, "7" is text, 2^32 does
    // not fit ping_time, and null does not pass for a name. The serial number may be absent, but
    // if present it must be a string.
    for (const char *change : {R"({"online":1})", R"({"port":-1})", R"({"term":"7"})", R"({"serialno":5})",
                               R"({"ping_time":4294967296})", R"({"name":null})"}) {
        tul::JsonPtr o(json_tokener_parse(member_json("a", change).c_str()));
        EXPECT_FALSE(mdbp::decode_member(o.get(), back)) << change;
    }
}

TEST(MemberTexts, CodesAndTextsBothWays) {
    struct {
        std::int32_t code;
        const char *method, *mechanism;
    } names[] = {{0, "LAN", "STATIC"},     {1, "BROKER", "DNS"},  {2, "UNKNOWN", "BROKER"},
                 {3, "UNKNOWN", "KVR-NETWORK-DISCOVERY"}, {4, "UNKNOWN", "UNKNOWN"}, {-1, "UNKNOWN", "UNKNOWN"}};
    for (const auto &n : names) {
        EXPECT_STREQ(mdbp_member_connection_method_to_string(n.code), n.method) << n.code;
        EXPECT_STREQ(mdbp_member_resolve_mechanism_to_string(n.code), n.mechanism) << n.code;
        std::int32_t code = 99;
        // "UNKNOWN" is only ever an output: it stands for codes without a text and is not accepted
        // back, so the conversion has to return 0 for it.
        EXPECT_EQ(mdbp_member_string_to_connection_method(n.method, &code), std::strcmp(n.method, "UNKNOWN") != 0);
        EXPECT_EQ(mdbp_member_string_to_resolve_mechanism(n.mechanism, &code),
                  std::strcmp(n.mechanism, "UNKNOWN") != 0);
    }
    // Matching is exact: lower case, mixed case, a trailing space and the empty string all fail.
    for (const char *text : {"dns", "lan", "Broker", "STATIC ", "", "UNKNOWN"}) {
        std::int32_t code = 42;
        EXPECT_EQ(mdbp_member_string_to_resolve_mechanism(text, &code), 0) << text;
        EXPECT_EQ(mdbp_member_string_to_connection_method(text, &code), 0) << text;
        // A failed conversion leaves the caller's code as it was, so a default set beforehand
        // survives.
        EXPECT_EQ(code, 42) << text;
    }
    std::int32_t code = 42;
    EXPECT_EQ(mdbp_member_string_to_connection_method(nullptr, &code), 0);
    EXPECT_EQ(mdbp_member_string_to_resolve_mechanism("KVR-NETWORK-DISCOVERY", &code), 1);
    EXPECT_EQ(code, 3);
}

} // namespace
