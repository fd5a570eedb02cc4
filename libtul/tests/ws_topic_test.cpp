// Topic messages through the dispatcher that upgraded connections get:
// routing by topic and method, the reply frame, and the messages that are
// dropped with their warning.
#include "../src/serv_test.h"
#include "serv_test_support.h"

#include <libtul/serv.h>
#include <libtul/ws.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace serv_test;

namespace {

// Feeds hand-built client frames to a WebSocket connection object and compares both the frames
// sent back and the handler calls they caused. Handlers record each request in g_calls through
// note, then fill the response in different ways, so that every test can check routing and reply
// separately. The fixture registers the routes once, gives each test a fresh connection on a
// socket pair and empties g_calls; exchange then runs one message through and collects the answer
// from the far end.
struct Call {
    std::string handler;
    uint32_t method, result;
    std::string topic, payload;
    bool text, json;
};
// Shared by the handlers and the tests. It grows over all exchanges of one test and is emptied in
// SetUp, so an index counts calls since the test began.
std::vector<Call> g_calls;

// Topic and payload are copied by their lengths, so they need no terminator and stay readable
// after the request is gone. Of the JSON only its presence is kept.
void note(const char *handler, tul_serv_ws_req *req) {
    g_calls.push_back(Call{handler, req->method, req->result,
                           std::string(req->topic.ptr, static_cast<size_t>(req->topic.len)),
                           std::string(reinterpret_cast<const char *>(req->payload), req->payload_len),
                           req->text == 1, req->json != nullptr});
}

// Adds to the object already present in res->json instead of replacing it. Setting send is what
// asks for a reply; compare silent, which leaves it alone and gets none.
void scenarios(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    note("scenarios", req);
    json_object_object_add(res->json, "scenarios", json_object_new_array());
    res->send = 1;
}

void silent(tul_serv_ws_req *req, tul_serv_ws_res *) { note("silent", req); }

void created(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    note("created", req);
    // The object already in the response is released before its pointer is overwritten, or it
    // would leak. json_object_get then takes a reference for the response, so the request keeps
    // its own.
    json_object_put(res->json);
    res->json = json_object_get(req->json);
    res->send = 1;
}

void owned(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    note("owned", req);
    // The buffer is handed over with the response and not freed here. The topic is static because
    // tul_str holds only a pointer, which has to stay valid after the handler returns.
    res->data = static_cast<uint8_t *>(malloc(3));
    memcpy(res->data, "own", 3);
    res->len = 3;
    static const char kTopic[] = "apb";
    res->topic = tul_str{kTopic, 3};
    res->result = 7;
    res->send = 1;
}

void borrowed(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    note("borrowed", req);
    // Points into the request's payload without copying it, so no ownership moves. The changed
    // method shows in the reply: a READ is answered with an UPDATE.
    res->borrowed = req->payload;
    res->len = static_cast<uint32_t>(req->payload_len);
    res->method = TUL_SERV_WS_UPDATE;
    res->send = 1;
}

class Topics : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        // The route table outlives a test run, and with --gtest_repeat this function runs again;
        // the flag keeps the routes from being added twice.
        std::call_once(once, [] {
            tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/scenario/all", false, scenarios);
            tul_serv_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/scenario/all", false, silent);
            // The true flag goes with the handler that uses req->json; a message whose payload
            // does not parse is dropped before created is called.
            tul_serv_add_ws_route(TUL_SERV_WS_CREATE, "/v1/user", true, created);
            // The pattern takes digits only: "/v1/user/12" reaches the handler, while "/v1/user/x"
            // ends in the "No handler" warning.
            tul_serv_add_ws_route(TUL_SERV_WS_DELETE, "/v1/user/{id:\\d+}", false, silent);
            tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/own", false, owned);
            tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/borrowed", false, borrowed);
            // Methods 0 and 5 lie outside the four used above. Preparing the routes below must
            // succeed even after these two registrations.
            tul_serv_add_ws_route(0, "/v1/bad", false, silent);
            tul_serv_add_ws_route(5, "/v1/bad", false, silent);
            ASSERT_TRUE(tul_serv_test_prepare());
        });
    }
    void SetUp() override {
        g_calls.clear();
        tul_ws_init(&ws_, nullptr, tul_serv_test_ws_callback(), nullptr);
        // Replies are written to the near end, and exchange reads them from the far end.
        conn_.fd = pair_.near;
    }
    void TearDown() override { tul_ws_free(&ws_); }

    // One message in a binary (or text) frame; the frames that came back.
    std::vector<Frame> exchange(const std::string &message, int opcode = 2) {
        std::string frame = client_frame(opcode, message);
        // The frame is passed in directly; only the reply crosses the socket pair. True is
        // expected for dropped messages too, since a bad message must not end the connection.
        EXPECT_TRUE(tul_ws_handle_data(&ws_, &conn_, reinterpret_cast<uint8_t *>(frame.data()), frame.size()));
        std::string data = drain(pair_.far);
        std::vector<Frame> out;
        // take_frame has to remove what it returns from data, as the loop ends only when no
        // further frame can be taken.
        while (auto f = take_frame(data))
            out.push_back(*f);
        return out;
    }

    Pair pair_;
    tul_network_conn conn_{};
    tul_ws ws_{};
};

TEST_F(Topics, ReadGetsOneReplyFrame) {
    auto frames = exchange(topic_message(TUL_SERV_WS_READ, 0, "/v1/scenario/all"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 2);
    // The handler set neither method nor topic, so the reply carries those of the request, with
    // result 0.
    EXPECT_EQ(frames[0].payload, topic_message(TUL_SERV_WS_READ, 0, "/v1/scenario/all", "{\"scenarios\":[]}"));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handler, "scenarios");
    EXPECT_FALSE(g_calls[0].text);
}

TEST_F(Topics, MethodSelectsTheRoute) {
    EXPECT_TRUE(exchange(topic_message(TUL_SERV_WS_UPDATE, 0xff, "/v1/scenario/all", "x")).empty());
    auto frames = exchange(topic_message(TUL_SERV_WS_CREATE, 1, "/v1/user", "{\"a\":[1]}"), 1);
    ASSERT_EQ(frames.size(), 1u);
    // The request came with result 1 and the reply has 0, so the result is not copied from the
    // request.
    EXPECT_EQ(frames[0].payload, topic_message(TUL_SERV_WS_CREATE, 0, "/v1/user", "{\"a\":[1]}"));
    EXPECT_TRUE(exchange(topic_message(TUL_SERV_WS_DELETE, 0, "/v1/user/12")).empty());
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].handler, "silent");
    EXPECT_EQ(g_calls[0].result, 0xffu);
    EXPECT_EQ(g_calls[0].payload, "x");
    EXPECT_EQ(g_calls[1].handler, "created");
    EXPECT_TRUE(g_calls[1].text);
    EXPECT_TRUE(g_calls[1].json);
    EXPECT_EQ(g_calls[1].result, 1u);
    EXPECT_EQ(g_calls[2].method, static_cast<uint32_t>(TUL_SERV_WS_DELETE));
}

TEST_F(Topics, OwnedAndBorrowedReplyData) {
    auto frames = exchange(topic_message(TUL_SERV_WS_READ, 0, "/v1/own", "ignored"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, topic_message(TUL_SERV_WS_READ, 7, "apb", "own"));
    // The payload of 70000 bytes needs a limit above its size; 1 << 20 allows 1048576 bytes.
    tul_ws_set_max_message_size(1 << 20);
    frames = exchange(topic_message(TUL_SERV_WS_READ, 0, "/v1/borrowed", std::string(70000, 'b')));
    ASSERT_EQ(frames.size(), 1u);
    // A frame above 65535 bytes uses the 64-bit length: 2 bytes plus 8 make 10, with no mask on
    // frames from the server.
    EXPECT_EQ(frames[0].header_len, 10u);
    EXPECT_EQ(frames[0].payload, topic_message(TUL_SERV_WS_UPDATE, 0, "/v1/borrowed", std::string(70000, 'b')));
}

TEST_F(Topics, MalformedMessagesAreDroppedWithTheirWarning) {
    tul_ws_set_max_message_size(1 << 20);
    // A message starts with method, result and a two-byte topic length, high byte first.
    // "\x02\x00\x00\x05/v1/" announces 5 topic bytes but holds 4, and \xff\xff announces 65535
    // with 100 present. Strings with zero bytes are given their length explicitly, or they would
    // be cut at the first one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x02\x00\x00", 3), "[WARN ][SERV] Websocket message to small\n"},
        {topic_message(5, 0, "/v1/scenario/all"), "[WARN ][WS] Websocket method 05 unsupported\n"},
        {topic_message(0, 0, "/v1/scenario/all"), "[WARN ][WS] Websocket method 00 unsupported\n"},
        {topic_message(2, 2, "/v1/scenario/all"), "[WARN ][WS] Websocket result 02 unsupported\n"},
        {std::string("\x02\x00\x00\x00", 4), "[WARN ][WS] Empty websocket topics not allowed\n"},
        {std::string("\x02\x00\x00\x05/v1/", 8), "[WARN ][WS] Topic length bigger than ws message\n"},
        {std::string("\x02\x00\xff\xff", 4) + std::string(100, 'a'), "[WARN ][WS] Topic length bigger than ws message\n"},
        {topic_message(2, 0, "/v1/none"), "[WARN ][WS] No handler for READ '/v1/none'\n"},
        {topic_message(4, 0, "/v1/user/x"), "[WARN ][WS] No handler for DELETE '/v1/user/x'\n"},
        {topic_message(1, 0, "/v1/user", "{oops"), "[WARN ][WS] Request contained invalid JSON\n"},
        {topic_message(1, 0, "/v1/user"), "[WARN ][WS] Request contained invalid JSON\n"},
    };
    for (const auto &[message, warning] : cases) {
        // A new capture for each case, so the count of one covers this message's log alone.
        LogCapture log;
        EXPECT_TRUE(exchange(message).empty()) << warning;
        EXPECT_EQ(log.count(warning), 1u) << warning << log.text();
    }
    // No case may reach a handler, not even the invalid JSON ones, whose method and topic do match
    // a route.
    EXPECT_TRUE(g_calls.empty());
    tul_ws_set_max_message_size(4096);
    // The connection still works.
    EXPECT_EQ(exchange(topic_message(TUL_SERV_WS_READ, 0, "/v1/scenario/all")).size(), 1u);
}

TEST(Broadcast, WithoutARunningServerNothingHappens) {
    void *bytes = malloc(16);
    memset(bytes, 'x', 16);
    // The test frees neither the buffer nor the JSON object afterwards, so both calls have to take
    // them over even with nobody to send to. The 5 is the length of "/v1/x".
    tul_serv_ws_broadcast_and_free_data(TUL_SERV_WS_UPDATE, 0xff, "/v1/x", 5, bytes, 16);
    tul_serv_ws_broadcast_json(TUL_SERV_WS_UPDATE, 0xff, "/v1/x", 5, json_object_new_object());
    SUCCEED();
}

} // namespace
