// The HTTP side of module eventing on a real loopback server: PUT
// /apiv1/io/output/state asked with curl, and the broadcasts a WebSocket
// client receives.
#include "olep_test_support.h"

#include "mosquitto_broker.h"

#include "api/api_error.h"
#include "api/route_registry.h"

#include <libmdbp/uid.h>

#include <gtest/gtest.h>

#include <libtul/serv.h>

#include <string>
#include <vector>

using namespace olep_test;

namespace {

// The port comes from a function-local static whose lambda registers the routes and starts the
// server on the first call; later calls just return the stored value. Both registrations come
// before the start. A failed start is stored as 0 and not tried again, so each test that calls
// SetUp in this process then fails there.
uint16_t server_port() {
    static const uint16_t port = [] {
        olep_register_routes();
        // Answered once, a WebSocket client is sure to be in the server's table.
        api_add_ws_route(TUL_SERV_WS_READ, "/test/ready", false, [](tul_serv_ws_req *, tul_serv_ws_res *res) {
            res->send = 1;
            res->method = TUL_SERV_WS_READ;
            res->result = 0;
            // The 11 is the length of the topic without its terminating null and must change
            // together with the text.
            res->topic = tul_str{"/test/ready", 11};
        });
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

// The server's loop thread runs until the process ends: the process ends
// without pulling the route table away from under it.
class ServerEnvironment : public ::testing::Environment {
  public:
    // _exit runs neither static destructors nor atexit handlers, so buffered output has to be
    // flushed by hand first. It also means main does not get to return the result of the run,
    // which is why the exit status is taken from Passed() here.
    void TearDown() override {
        const bool passed = ::testing::UnitTest::GetInstance()->Passed();
        std::fflush(nullptr);
        ::_exit(passed ? 0 : 1);
    }
};
// The initialiser registers the environment before main runs the tests. GoogleTest owns the object
// afterwards, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

struct Answer {
    // Stays 0 when curl gives no result. That is no HTTP status, so a request without an answer
    // fails a check for 200 or for an error status.
    int status = 0;
    std::string body;
};

class OutputStateRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
        ASSERT_NE(server_port(), 0);
        // The operation table is empty, so these tests observe messages and not board calls.
        hal_set_board(kLocalModule, {});
        SentMessages::instance().capture();
    }
    void TearDown() override { SentMessages::instance().release(); }

    // curl writes the response body to a file and the status code to its standard output, so the
    // two cannot mix. The body argument must not begin with @, which curl would take as the name
    // of a file to send.
    Answer put(const std::string &body) {
        const std::string url = "http://127.0.0.1:" + std::to_string(server_port()) + "/apiv1/io/output/state";
        auto out = mqtt_test::run_tool({"/usr/bin/curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json",
                                        "--data-binary", body, "-o", dir_.file("body"), "-w", "%{http_code}", url},
                                       dir_);
        Answer answer;
        // Returns before the body file is read, since it may still hold the answer to an earlier
        // request of the same test.
        if (!out)
            return answer;
        answer.status = std::atoi(out->c_str());
        answer.body = mqtt_test::read_file(dir_.file("body"));
        return answer;
    }
    static std::string error_body(int code) {
        return "{\"err\":" + std::to_string(code) + ",\"info\":\"" + api_error_info(code) + "\"}";
    }
    static std::vector<std::string> sent_commands() {
        std::vector<std::string> payloads;
        for (const Sent &sent : SentMessages::instance().on("/orvo/olep/cmd/output"))
            payloads.push_back(compact(sent.payload));
        return payloads;
    }

    mqtt_test::TempDir dir_;
};

// Two array elements become two messages in array order, and the element that names the local
// module is published like the other one.
TEST_F(OutputStateRouteTest, EachElementSendsOneSetCommand) {
    const Answer answer = put(std::string("[{\"id\":\"") + kOtherModule + "\",\"io\":2,\"state\":true}," +
                              "{\"id\":\"" + kLocalModule + "\",\"io\":5,\"state\":false}]");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(sent_commands(),
              (std::vector<std::string>{std::string("{\"m\":\"") + kOtherModule + "\",\"i\":2,\"a\":1,\"s\":true,\"t\":0}",
                                        std::string("{\"m\":\"") + kLocalModule +
                                            "\",\"i\":5,\"a\":1,\"s\":false,\"t\":0}"}));
    // The fields go out in their order.
    ASSERT_EQ(SentMessages::instance().all().size(), 2u);
    // Checks the raw payload with its spaces, which compact() would remove. The size check before
    // it is fatal because indexing an empty vector is undefined.
    EXPECT_EQ(SentMessages::instance().all()[0].payload,
              std::string("{ \"m\": \"") + kOtherModule + "\", \"i\": 2, \"a\": 1, \"s\": true, \"t\": 0 }");
}

TEST_F(OutputStateRouteTest, RefusedBodies) {
    struct Case {
        std::string body;
        int code;
        // Counts the commands that went out before the faulty element was met. Elements are
        // handled in turn and nothing is taken back: two good ones followed by a bad one give 2,
        // while a bad one in front of a good one gives 0.
        std::size_t sent;
    };
    const std::string good = std::string("{\"id\":\"") + kOtherModule + "\",\"io\":1,\"state\":true}";
    const std::vector<Case> cases = {
        {good, API_ERR_BAD_PARAMETER, 0},
        {"\"text\"", API_ERR_BAD_PARAMETER, 0},
        {"[" + good + ",{\"id\":\"x\",\"io\":3}]", API_ERR_MISSING_PARAMETER, 1},
        {"[" + good + "," + good + ",{\"io\":3,\"state\":true}]", API_ERR_MISSING_PARAMETER, 2},
        {"[{\"id\":\"x\",\"state\":true}," + good + "]", API_ERR_MISSING_PARAMETER, 0},
        {"[1]", API_ERR_MISSING_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        SentMessages::instance().clear();
        const Answer answer = put(c.body);
        EXPECT_EQ(answer.status, api_error_status(c.code));
        EXPECT_EQ(answer.body, error_body(c.code));
        EXPECT_EQ(sent_commands().size(), c.sent);
    }
    SentMessages::instance().clear();
    // An empty array is no error: it is answered with 200 and sends nothing.
    EXPECT_EQ(put("[]").status, 200);
    EXPECT_TRUE(sent_commands().empty());
}

} // namespace

namespace {

using ActionBroadcastTest = OutputStateRouteTest;

// Carried-out actions reported by the owning module reach every WebSocket
// client; refused reports reach none.
TEST_F(ActionBroadcastTest, ExecutedActionsReachTheWebClients) {
    const std::string out = dir_.file("ws.out");
    mqtt_test::Process listener({"/usr/bin/python3", ORVO_SOURCE_DIR "/tests/lib/ws_client.py", "listen",
                                 std::to_string(server_port()), "4"},
                                out, dir_.file("ws.err"));
    ASSERT_TRUE(eventually([&] { return read_text(out).find("ready") != std::string::npos; }))
        << read_text(dir_.file("ws.err"));
    auto handle = [](const char *topic, const std::string &payload) {
        olep_handle_message(topic, payload.data(), payload.size());
    };
    handle("/orvo/olep/rsp/passagecmd", "{\"p\":\"7100000000000000123\",\"a\":13}");
    handle("/orvo/olep/rsp/passagecmd", "{\"p\":\"7100000000000000123\",\"a\":8}");
    handle("/orvo/olep/rsp/passagecmd", "{\"p\":\"12\",\"a\":6}");
    handle("/orvo/olep/rsp/iocmd", "{\"i\":\"99\",\"a\":0}");
    handle("/orvo/olep/rsp/iocmd", "{\"i\":\"99\",\"a\":4}");
    handle("/orvo/olep/rsp/passagecmd", "{\"p\":\"13\",\"a\":12}");
    ASSERT_EQ(listener.wait(std::chrono::seconds(10)), 0) << read_text(dir_.file("ws.err"));
    EXPECT_EQ(read_text(out), "ready\n"
                              "[3, 255, \"/v1/passage/action\", {\"id\": \"7100000000000000123\", \"action\": 2}]\n"
                              "[3, 255, \"/v1/passage/action\", {\"id\": \"12\", \"action\": 6}]\n"
                              "[3, 255, \"/v1/io_connection/action\", {\"id\": \"99\", \"action\": 4}]\n"
                              "[3, 255, \"/v1/passage/action\", {\"id\": \"13\", \"action\": 6}]\n");
}

} // namespace
