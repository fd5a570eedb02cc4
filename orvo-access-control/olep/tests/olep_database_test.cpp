// What module eventing keeps in and reads from the access data, on a
// database module of the test's own: heartbeats in memdb, the owners of
// readers and printers, and the remote inputs and outputs that passages use.
#include "olep_test_support.h"

#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <libmdbp/types.h>
#include <libmdbp/uid.h>

#include <cstring>
#include <string>
#include <vector>

using namespace olep_test;

namespace {

// record and SetUp take this lock around calls; the tests read calls directly, once the functions
// under test have returned.
std::mutex calls_mutex;
std::vector<std::string> calls;

void record(const std::string &call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(call);
}

// Runs the handlers on the database that AccessDbTest sets up. In contrast to OlepDispatchTest no
// lookup and no module state sink are installed, so owners and heartbeats have to go through SQL.
class OlepDatabaseTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override {
        AccessDbTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure())
            return;
        hal_set_board(kLocalModule, {});
        SentMessages::instance().capture();
        // The I/O cache outlives a single test in the process, so states learned earlier could
        // otherwise answer a request here.
        olep_io_cache_clear();
        // The braces leave the hooks that are not filled in below empty.
        olep_hooks hooks{};
        hooks.access_code = [](int64_t r, int64_t, int64_t, int t, const char *c) {
            record("code " + std::to_string(r) + " " + std::to_string(t) + " " + c);
        };
        hooks.print_test = [](int64_t p) { record("print_test " + std::to_string(p)); };
        olep_set_hooks(hooks);
        std::lock_guard lock(calls_mutex);
        calls.clear();
    }
    // Hooks and member source are settings of the whole process and have to be emptied before the
    // next fixture; the base class goes last, in the reverse order of SetUp.
    void TearDown() override {
        SentMessages::instance().release();
        olep_set_hooks({});
        olep_set_member_source(nullptr);
        AccessDbTest::TearDown();
    }
    static void handle(const std::string &topic, const std::string &payload) {
        olep_handle_message(("/orvo/olep/" + topic).c_str(), payload.data(), payload.size());
    }
};

TEST_F(OlepDatabaseTest, HeartbeatsReplaceTheRowOfTheirModule) {
    handle("evt/hb", std::string("{\"m\":\"") + kOtherModule + "\",\"c\":100,\"s\":1,\"t\":200,\"i\":3}");
    handle("evt/hb", std::string("{\"m\":\"") + kLocalModule + "\",\"c\":5,\"s\":0,\"t\":0,\"i\":0}");
    handle("evt/hb", std::string("{\"m\":\"") + kOtherModule + "\",\"c\":100,\"s\":2,\"t\":200,\"i\":4}");
    // A module id with a quote and SQL in it has to arrive in the id column as plain text, with
    // the table still there for the SELECT below.
    handle("evt/hb", "{\"m\":\"x'); DROP TABLE memdb.module_state; --\",\"c\":1,\"s\":1,\"t\":1,\"i\":1}");
    // The third message has the id of the first, so that row goes from state 1 and steps 3 to 2
    // and 4 instead of appearing twice. The expected order relies on kLocalModule sorting before
    // kOtherModule.
    EXPECT_EQ(rows("SELECT id, current_version, ota_state, target_version, steps FROM memdb.module_state "
                   "ORDER BY id",
                   5),
              (std::vector<std::vector<std::string>>{{kLocalModule, "5", "0", "0", "0"},
                                                     {kOtherModule, "100", "2", "200", "4"},
                                                     {"x'); DROP TABLE memdb.module_state; --", "1", "1", "1", "1"}}));
}

// Reader 1001 belongs to the other module and its code still reaches the hook, while printer 2002
// of the other module is passed over. Ids 1009 and 2009 have no row and are logged.
TEST_F(OlepDatabaseTest, ReadersAndPrintersAreLookedUpInTheDatabase) {
    const int64_t reader = 1001;
    const int64_t printer = 2001;
    const int64_t other_printer = 2002;
    ASSERT_TRUE(run("INSERT INTO reader (id, name, moduleid) VALUES (1001, 'door', '" + std::string(kOtherModule) +
                    "')"));
    ASSERT_TRUE(run("INSERT INTO printer (id, name, moduleid) VALUES (2001, 'here', '" + std::string(kLocalModule) +
                    "'), (2002, 'there', '" + std::string(kOtherModule) + "')"));
    auto uid = [](int64_t id) {
        json_object *o = mdbp_uid_to_json_obj(id);
        // The text belongs to the JSON object, so it must be copied before json_object_put frees
        // it.
        std::string text = json_object_to_json_string(o);
        json_object_put(o);
        return text;
    };
    const std::string m = std::string("\"m\":\"") + kOtherModule + "\"";
    handle("evt/accesscode", "{" + m + ",\"r\":" + uid(reader) + ",\"z\":\"0\",\"p\":\"0\",\"t\":1,\"c\":\"ABC\"}");
    handle("evt/accesscode", "{" + m + ",\"r\":" + uid(1009) + ",\"z\":\"0\",\"p\":\"0\",\"t\":1,\"c\":\"ABC\"}");
    handle("cmd/print_test", "{\"p\":" + uid(printer) + "}");
    handle("cmd/print_test", "{\"p\":" + uid(other_printer) + "}");
    handle("cmd/print_test", "{\"p\":" + uid(2009) + "}");
    EXPECT_EQ(calls, (std::vector<std::string>{"code 1001 1 ABC", "print_test 2001"}));
    EXPECT_NE(log_text().find("Received code from unknown reader: 1009\n"), std::string::npos);
    EXPECT_NE(log_text().find("Print test command for unknown printer: 2009\n"), std::string::npos);
}

int two_controllers_and_a_server(int (*handler)(const mdbp_member *, void *), void *arg) {
    for (const char *hostname : {"0a1b2c3d.orvhw002.lan", "99887766.orvhw002.lan", "backup-server.lan"}) {
        mdbp_member member{};
        // The member starts zeroed and the last byte is never written, so the name stays
        // terminated even if it is cut.
        std::strncpy(member.hostname, hostname, sizeof member.hostname - 1);
        member.online = true;
        handler(&member, arg);
    }
    return 1;
}

TEST_F(OlepDatabaseTest, StartUpLearnsTheRemoteInputsAndOutputsOfPassages) {
    const std::string o(kOtherModule);
    const std::string l(kLocalModule);
    // The other module owns inputs 4 and 2 and output 3 in passage 1, and input 2 again and output
    // 7 in passage 2. Four requests must follow: input 2 only once, nothing for the -1, nothing
    // for ports of the local module.
    ASSERT_TRUE(run("INSERT INTO passage (id, name, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io, "
                    "out_open_moduleid, out_open_io, out_pulse_moduleid, out_pulse_io) VALUES "
                    "(1, 'a', '" + o + "', 4, '" + o + "', 2, '" + o + "', 3, '" + l + "', 1), "
                    "(2, 'b', '" + l + "', 1, '" + o + "', 2, '" + o + "', -1, '" + o + "', 7)"));
    olep_set_member_source(two_controllers_and_a_server);
    // The other module answers every request at once.
    olep_set_sender([](const char *topic, const char *payload, size_t length) {
        const std::string text(payload, length);
        record(std::string(topic) + " " + compact(text));
        json_object *request = json_tokener_parse(text.c_str());
        json_object *io = nullptr;
        json_object_object_get_ex(request, "i", &io);
        const bool output = std::strstr(topic, "rqt/output") != nullptr;
        // io is borrowed from request, so its number is read before the put below.
        const int number = json_object_get_int(io);
        json_object_put(request);
        // Even numbers answer true and odd ones false: inputs 2 and 4 are on, outputs 3 and 7 off.
        const std::string answer = std::string("{\"m\":\"") + kOtherModule + "\",\"i\":" + std::to_string(number) +
                                   ",\"s\":" + (number % 2 == 0 ? "true" : "false") + "}";
        const std::string topic_answer = output ? "/orvo/olep/rsp/output" : "/orvo/olep/rsp/input";
        // The answer is handled inside the send call, so it is there before the sender returns,
        // and the request has to cope with that.
        olep_handle_message(topic_answer.c_str(), answer.data(), answer.size());
    });
    olep_learn_remote_io_states();
    const std::string m = "{\"m\":\"" + o + "\",\"i\":";
    EXPECT_EQ(calls, (std::vector<std::string>{"/orvo/olep/rqt/input " + m + "2}", "/orvo/olep/rqt/input " + m + "4}",
                                               "/orvo/olep/rqt/output " + m + "3}",
                                               "/orvo/olep/rqt/output " + m + "7}"}));
    EXPECT_EQ(log_text().find("Timed out"), std::string::npos);
    for (const auto &[io, output, expected] :
         std::vector<std::tuple<int, bool, bool>>{{2, false, true}, {4, false, true}, {3, true, false}, {7, true, false}}) {
        // Starting from the opposite value makes a state that was never written fail the check.
        bool state = !expected;
        EXPECT_TRUE(olep_request_io_state(kOtherModule, io, output, false, &state));
        EXPECT_EQ(state, expected) << io;
    }
}

} // namespace
