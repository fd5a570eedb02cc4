// The WebSocket frame layer on a socket pair: the parser fed in pieces of
// every size, control frames, the message limit, the frame writer's length
// forms and the opening handshake.
#include "serv_test_support.h"

#include <libtul/ws.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace serv_test;

namespace {

// A copy of one delivered message. The payload is taken by pointer and length, so zero bytes
// inside it survive and it stays readable after the callback returns.
struct Message {
    uint32_t type;
    std::string bytes;
};

// Global because collect is a plain function with no fixture to write to; SetUp empties it so that
// no message leaks from one test or case into the next.
std::vector<Message> g_messages;

void collect(tul_ws *, tul_network_conn *, tul_ws_msg *msg) {
    g_messages.push_back(Message{msg->type, std::string(reinterpret_cast<char *>(msg->data), msg->len)});
}

// The library works on the near end of the socket pair as the server, and the tests read its
// answers from the far end as the client would.
class Frames : public ::testing::Test {
  protected:
    // The message limit is set without naming a tul_ws, so it outlives this one. It is saved here
    // and put back in TearDown, whatever a test sets in between.
    void SetUp() override {
        g_messages.clear();
        tul_ws_init(&ws_, nullptr, collect, nullptr);
        conn_.fd = pair_.near;
        max_ = tul_ws_get_max_message_size();
    }
    void TearDown() override {
        tul_ws_free(&ws_);
        tul_ws_set_max_message_size(max_);
    }
    // Takes the bytes by value because the parser wants a writable buffer; the caller's string
    // stays as it was. The result is the parser's own: false once the connection has to end.
    bool feed(std::string bytes) {
        return tul_ws_handle_data(&ws_, &conn_, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    }
    // Empties the far end, so a second call reports just what was written since the first. Bytes
    // left over after the last whole frame fail the test.
    std::vector<Frame> sent() {
        std::string data = drain(pair_.far);
        std::vector<Frame> out;
        while (auto f = take_frame(data))
            out.push_back(*f);
        EXPECT_TRUE(data.empty());
        return out;
    }

    Pair pair_;
    tul_network_conn conn_{};
    tul_ws ws_{};
    uint64_t max_ = 0;
};

TEST_F(Frames, MaskedTextArrivesUnmasked) {
    EXPECT_TRUE(feed(client_frame(1, "hello")));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].type, 1u);
    EXPECT_EQ(g_messages[0].bytes, "hello");
    EXPECT_TRUE(feed(client_frame(2, "raw")));
    // An empty text frame is still a message: the callback must run for it, which the count of
    // three below checks.
    EXPECT_TRUE(feed(client_frame(1, "")));
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[1].type, 2u);
    EXPECT_EQ(g_messages[1].bytes, "raw");
    EXPECT_EQ(g_messages[2].bytes, "");
}

TEST_F(Frames, EveryWayOfCuttingTheStreamGivesTheSameMessages) {
    // Raised to 1 MiB so that the 70000-byte message passes whatever limit was in force before.
    tul_ws_set_max_message_size(1 << 20);
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so a lost or
    // shifted piece shows up in the comparison.
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    // The stream covers the three length forms (below 126, 300 and 70000 bytes) and puts a ping
    // between the fragments "par", "ts" and "!". The ping must be answered without becoming part
    // of "parts!".
    const std::string stream = client_frame(1, "first") + client_frame(2, std::string(300, 'x')) +
                               client_frame(1, "par", false) + client_frame(9, "p") + client_frame(0, "ts", false) +
                               client_frame(0, "!", true) + client_frame(2, big);
    const std::vector<Message> expected = {{1, "first"}, {2, std::string(300, 'x')}, {1, "parts!"}, {2, big}};
    // Small steps cut inside headers, lengths and masks as well as payloads. The same ws_ serves
    // every step, so each round also shows that the parser was back at a frame boundary after the
    // one before.
    for (size_t step : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}}) {
        g_messages.clear();
        for (size_t at = 0; at < stream.size(); at += step)
            ASSERT_TRUE(feed(stream.substr(at, step))) << step;
        ASSERT_EQ(g_messages.size(), expected.size()) << step;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(g_messages[i].type, expected[i].type) << step << " " << i;
            EXPECT_EQ(g_messages[i].bytes, expected[i].bytes) << step << " " << i;
        }
        // Reading the pong here also empties the socket, so each step sees its own single answer.
        auto pongs = sent();
        ASSERT_EQ(pongs.size(), 1u);
        EXPECT_EQ(pongs[0].opcode, 10);
        EXPECT_EQ(pongs[0].payload, "p");
    }
}

TEST_F(Frames, CloseIsEchoedAndEndsTheConnection) {
    // 0x03e8 is close code 1000, high byte first. "bye" is appended separately because its b is a
    // hex digit and would be read as part of the \xe8 escape.
    EXPECT_FALSE(feed(client_frame(8, std::string("\x03\xe8", 2) + "bye")));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].payload, std::string("\x03\xe8", 2) + "bye");
    EXPECT_EQ(ws_.state, static_cast<uint32_t>(TUL_WS_CLOSING));
    // Nothing more goes out once closing.
    EXPECT_FALSE(tul_ws_send_text_frame(&ws_, &conn_, "x", 1));
    EXPECT_TRUE(sent().empty());
}

TEST_F(Frames, ProtocolViolationsEndTheConnection) {
    // The first byte holds FIN (0x80), three reserved bits and the opcode. 0xc1, 0xa1 and 0x91 are
    // a final text frame (0x81) with one of 0x40, 0x20 or 0x10 added; 0x83 is FIN with opcode 3.
    // The second byte, 0x80, means masked with length 0. These two bytes must be enough for a
    // refusal, as the mask key never arrives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xc1\x80", "rsv bits not zero"}, {"\xa1\x80", "rsv bits not zero"}, {"\x91\x80", "rsv bits not zero"},
        {"\x83\x80", "Unknown opcode 3"},  {"\x87\x80", "Unknown opcode 7"},  {"\x8b\x80", "Unknown opcode 11"},
        {"\x8f\x80", "Unknown opcode 15"},
    };
    for (const auto &[bytes, message] : cases) {
        // A refused connection cannot be fed again, so each case gets a new ws_. The socket pair
        // stays the same.
        TearDown();
        SetUp();
        LogCapture log;
        EXPECT_FALSE(feed(bytes)) << message;
        EXPECT_EQ(log.count("[WS] " + message + "\n"), 1u) << message;
    }
    EXPECT_TRUE(g_messages.empty());
}

// What a conforming client must never send ends the connection with the
// close code the RFC gives, and nothing of it reaches the callback.
TEST_F(Frames, FramesAPeerMustNotSendCloseWithTheirCode) {
    // Leaves a text message open, so that what follows it arrives in the middle of a fragmented
    // message.
    const std::string started = client_frame(1, "par", false);
    // The control frame cases sit just past the limit of 125: 126 bytes of ping, and a close of 2
    // code bytes plus 124 of reason. The "abcd" in the last two is the mask key that completes a
    // zero-length frame.
    const std::vector<std::tuple<std::string, uint16_t, std::string>> cases = {
        {client_frame(1, "hello", true, false), 1002, "Unmasked client frame"},
        {client_frame(9, std::string(126, 'p')), 1002, "Control frame longer than 125 bytes"},
        {client_frame(8, std::string("\x03\xe8", 2) + std::string(124, 'r')), 1002,
         "Control frame longer than 125 bytes"},
        {client_frame(9, "p", false), 1002, "Fragmented control frame"},
        {client_frame(8, "", false), 1002, "Fragmented control frame"},
        {client_frame(0, "ts"), 1002, "Continuation frame without a message"},
        {client_frame(0, "ts", false), 1002, "Continuation frame without a message"},
        {started + client_frame(1, "new"), 1002, "New message inside a fragmented one"},
        {started + client_frame(2, "new", false), 1002, "New message inside a fragmented one"},
        {client_frame(1, "\xc3"), 1007, "Text message is not UTF-8"},
        {client_frame(1, "\xc0\xaf"), 1007, "Text message is not UTF-8"},         // overlong "/"
        {client_frame(1, "\xed\xa0\x80"), 1007, "Text message is not UTF-8"},     // a surrogate
        {client_frame(1, "\xf4\x90\x80\x80"), 1007, "Text message is not UTF-8"}, // past U+10FFFF
        {client_frame(1, "caf\xc3", false) + client_frame(0, "\xa9\xff"), 1007, "Text message is not UTF-8"},
        {std::string("\xc1\x80") + "abcd", 1002, "rsv bits not zero"},
        {std::string("\x83\x80") + "abcd", 1002, "Unknown opcode 3"},
    };
    for (const auto &[bytes, code, message] : cases) {
        TearDown();
        SetUp();
        LogCapture log;
        EXPECT_FALSE(feed(bytes)) << message;
        EXPECT_EQ(log.count("[WS] " + message + "\n"), 1u) << message;
        // The answers must be drained in each round, because the socket pair is shared by the
        // cases and a leftover close would be counted in the next one.
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u) << message;
        EXPECT_EQ(frames[0].opcode, 8) << message;
        // The close carries the code alone, high byte first and without a reason: 1002 is 0x03ea,
        // sent as 03 ea.
        EXPECT_EQ(frames[0].payload, std::string({static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}))
            << message;
        EXPECT_TRUE(g_messages.empty()) << message;
    }
}

TEST_F(Frames, ValidTextAndControlFramesAreTaken) {
    // 125 bytes is the longest payload a control frame may have, so this ping must be accepted and
    // come back whole.
    const std::string max_ping(125, 'p');
    EXPECT_TRUE(feed(client_frame(1, "caf\xc3\xa9 \xf0\x9f\x94\x91")));
    // A character cut between two fragments is whole in the message.
    EXPECT_TRUE(feed(client_frame(1, "caf\xc3", false) + client_frame(9, max_ping) + client_frame(0, "\xa9")));
    // Binary messages are not text.
    EXPECT_TRUE(feed(client_frame(2, "\xff\xfe")));
    ASSERT_EQ(g_messages.size(), 3u);
    EXPECT_EQ(g_messages[1].bytes, "caf\xc3\xa9");
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_EQ(frames[0].payload, max_ping);
}

// A close is answered with a close a client can take: its own code and
// reason when they are valid, nothing for an empty one, 1002 or 1007 for
// what no peer may send.
TEST_F(Frames, CloseIsAnsweredWithAValidClose) {
    // Builds the two code bytes in network order: 1000 is 0x03e8 and gives 03 e8.
    auto code = [](int n) { return std::string({static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}); };
    // The codes lie on both sides of the borders: 999 and 1000, 2999 and 3000, and 5000 as the
    // first one past the range. 1004, 1005, 1006 and 1015 are reserved and may not appear in a
    // frame. A single byte is too short to be a code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {code(1000), code(1000)},
        {code(4000) + "bye", code(4000) + "bye"},
        {code(1011), code(1011)},
        {code(3000) + "caf\xc3\xa9", code(3000) + "caf\xc3\xa9"},
        {"\x03", code(1002)},
        {code(1005), code(1002)},
        {code(1006), code(1002)},
        {code(1015), code(1002)},
        {code(1004), code(1002)},
        {code(999), code(1002)},
        {code(2999), code(1002)},
        {code(5000), code(1002)},
        {code(1000) + "\xff", code(1007)},
    };
    for (const auto &[payload, answer] : cases) {
        TearDown();
        SetUp();
        EXPECT_FALSE(feed(client_frame(8, payload)));
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 8);
        EXPECT_EQ(frames[0].payload, answer) << testing::PrintToString(payload);
    }
}

TEST_F(Frames, MessagesAboveTheLimitCloseWith1009) {
    tul_ws_set_max_message_size(100);
    // Exactly the limit is still accepted; one byte more is refused below.
    EXPECT_TRUE(feed(client_frame(2, std::string(100, 'a'))));
    // Refused on its header: the payload is never buffered.
    EXPECT_FALSE(feed(client_frame(2, std::string(101, 'a')).substr(0, 8)));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    // 0x03f1 is 1009, message too big.
    EXPECT_EQ(frames[0].payload, std::string("\x03\xf1", 2));
    TearDown();
    SetUp();
    // TearDown has restored the saved limit, so it has to be set again after every restart.
    tul_ws_set_max_message_size(100);
    // The limit applies to the whole message, not to a frame: 60 and 41 are each below 100, but
    // together they make 101.
    EXPECT_TRUE(feed(client_frame(1, std::string(60, 'a'), false)));
    EXPECT_FALSE(feed(client_frame(0, std::string(41, 'b'))));
    EXPECT_EQ(sent().size(), 1u);
    TearDown();
    SetUp();
    tul_ws_set_max_message_size(100);
    // A 64-bit length far beyond memory is refused as well.
    EXPECT_FALSE(feed(std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10)));
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(Frames, SentFramesUseTheShortestLengthForm) {
    struct Case {
        size_t len;
        size_t header_len;
        int marker;
    };
    // Up to 125 the length sits in the second byte (header 2). Marker 126 adds a 16-bit length (2
    // + 2 = 4) up to 65535, and marker 127 a 64-bit one (2 + 8 = 10) from 65536.
    for (Case c : {Case{0, 2, 0}, Case{125, 2, 125}, Case{126, 4, 126}, Case{200, 4, 126}, Case{65535, 4, 126},
                   Case{65536, 10, 127}, Case{70000, 10, 127}}) {
        const std::string payload(c.len, 'q');
        ASSERT_TRUE(tul_ws_send_binary_frame(&ws_, &conn_, payload.data(), payload.size()));
        std::string data = read_exactly(pair_.far, c.header_len + c.len);
        ASSERT_EQ(data.size(), c.header_len + c.len) << c.len;
        EXPECT_EQ(static_cast<uint8_t>(data[0]), 0x82);
        // Comparing the whole byte also shows that the mask bit, 0x80, is clear: a server sends
        // its frames unmasked.
        EXPECT_EQ(static_cast<uint8_t>(data[1]), c.marker) << c.len;
        auto frame = take_frame(data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, payload);
    }
    // Allocated with malloc because the call takes the buffer over; the test does not free it.
    char *owned = static_cast<char *>(malloc(3));
    memcpy(owned, "abc", 3);
    ASSERT_TRUE(tul_ws_send_and_free_text_frame(&ws_, &conn_, owned, 3));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, "abc");
}

TEST_F(Frames, SendCloseCarriesTheStatusAndStopsSending) {
    ASSERT_TRUE(tul_ws_send_close(&ws_, &conn_, 1001));
    EXPECT_EQ(ws_.state, static_cast<uint32_t>(TUL_WS_CLOSING));
    EXPECT_GT(ws_.close_time, 0);
    // The buffer is handed over even though the send is refused, so it is not freed here either.
    void *owned = malloc(10);
    EXPECT_FALSE(tul_ws_send_and_free_binary_frame(&ws_, &conn_, owned, 10));
    // Just the close went out: the refused frame left no bytes behind. 0x03e9 is 1001.
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, std::string("\x03\xe9", 2));
}

TEST_F(Frames, FailedWriteShutsTheConnectionDown) {
    // With the peer's end closed the write itself fails. The descriptor is set to -1 so that the
    // closed number is not used again.
    close(pair_.far);
    pair_.far = -1;
    EXPECT_FALSE(tul_ws_send_text_frame(&ws_, &conn_, "x", 1));
    EXPECT_EQ(ws_.state, static_cast<uint32_t>(TUL_WS_CLOSING));
}

// Runs the opening handshake on a request built by hand. The near end takes the response, and the
// far end shows what a client would receive.
class Handshake : public ::testing::Test {
  protected:
    void TearDown() override {
        tul_type_kv_pair_array_free(&req_.headers);
        tul_ws_free(&ws_);
    }
    // The callers pass string literals, which outlive the request.
    void header(const char *name, const char *value) {
        tul_str n, v;
        tul_type_kv_pair_array_add(&req_.headers, *tul_type_str_new(&n, name, -1), *tul_type_str_new(&v, value, -1));
    }
    Pair pair_;
    tul_serv_req req_{};
    tul_ws ws_{};
};

// The key and the accept value are the published sample pair. The blanks around the key and the
// mixed case of the names and of "WebSocket" are deliberate: the accept value matches only if the
// key is trimmed before it is hashed.
TEST_F(Handshake, SampleKeyOfTheRfc) {
    tul_ws_init(&ws_, nullptr, nullptr, nullptr);
    tul_type_str_new(&req_.path, "/ws/topics", -1);
    header("upgrade", "WebSocket");
    header("Sec-WebSocket-Version", "13");
    header("Sec-WebSocket-Key", " dGhlIHNhbXBsZSBub25jZQ== ");
    ASSERT_TRUE(tul_ws_handle_connection_request(&ws_, &req_, pair_.near));
    EXPECT_EQ(drain(pair_.far), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_STREQ(ws_.path, "/ws/topics");
    EXPECT_EQ(ws_.state, static_cast<uint32_t>(TUL_WS_OPEN));
}

TEST_F(Handshake, RefusedRequests) {
    struct Case {
        std::vector<std::pair<const char *, const char *>> headers;
        std::string log;
    };
    // Each case gets past the checks before the one it names, except where its own header is at
    // fault. An empty Upgrade counts as missing, and a missing version is reported as v0.
    const std::vector<Case> cases = {
        {{{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "a"}}, "[WS] Missing upgrade header\n"},
        {{{"Upgrade", ""}, {"Sec-WebSocket-Version", "13"}}, "[WS] Missing upgrade header\n"},
        {{{"Upgrade", "h2c"}, {"Sec-WebSocket-Version", "13"}}, "[WS] Upgrade protocol not supported\n"},
        {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}}, "[WS] Websocket v8 not supported\n"},
        {{{"Upgrade", "websocket"}}, "[WS] Websocket v0 not supported\n"},
        {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, "[SERV] Missing 'sec-websocket-key'\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        tul_ws_init(&ws_, nullptr, nullptr, nullptr);
        // Without this the headers would pile up, and a case would find those of the one before
        // it.
        tul_type_kv_pair_array_free(&req_.headers);
        for (auto [name, value] : c.headers)
            header(name, value);
        EXPECT_FALSE(tul_ws_handle_connection_request(&ws_, &req_, pair_.near)) << c.log;
        EXPECT_EQ(log.count(c.log), 1u) << c.log;
        // A refused request gets no bytes from this layer.
        EXPECT_EQ(drain(pair_.far), "");
        tul_ws_free(&ws_);
    }
}

} // namespace
