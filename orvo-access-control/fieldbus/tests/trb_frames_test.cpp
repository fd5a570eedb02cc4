// The field bus stack against byte examples written out by hand: what goes
// onto the bus for a message, and what comes of frames received, through
// the board's CAN slots as the board driver would see them.
#include "fieldbus/trb.h"
#include "fieldbus/trb_l2.h"
#include "hal/hal.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct SentFrame {
    uint32_t id;
    std::string hex;
};

std::mutex sent_lock;
std::vector<SentFrame> sent;
bool can_up = true;

std::string hex(const uint8_t *p, int n) {
    std::string out;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

bool fake_can_init(int, int, hal_can_handler, void *) { return can_up; }
bool fake_can_deinit(int) { return true; }
bool fake_can_send(int, bool extended, uint32_t id, const uint8_t *data, int length) {
    EXPECT_TRUE(extended);
    std::lock_guard g(sent_lock);
    sent.push_back({id, hex(data, length)});
    return true;
}

std::vector<uint8_t> bytes(const std::string &h) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Frames are written without their trailing fill.
void receive(uint32_t node, std::string h) {
    h.resize(16, '0');
    const std::vector<uint8_t> b = bytes(h);
    trb_receive_frame(true, trb::kDataFrameBit | node, b.data(), static_cast<int>(b.size()));
}

std::vector<std::string> codes;
void collect(const char *code, void *context) {
    codes.push_back(std::string(static_cast<const char *>(context)) + ":" + code);
}

struct Heartbeat {
    uint32_t node;
    int value;
    bool in1, in2, out1, out2;
};
std::vector<Heartbeat> heartbeats;
std::vector<std::string> relay_reports;

class TrbStack : public ::testing::Test {
  protected:
    void SetUp() override {
        hal_board_ops ops{};
        ops.can_init = fake_can_init;
        ops.can_deinit = fake_can_deinit;
        ops.can_send_message = fake_can_send;
        hal_set_board("0a1b2c3dorvhw002", ops);
        trb_reset();
        can_up = true;
        ASSERT_TRUE(trb_init(0, 1));
        sent.clear();
        codes.clear();
        heartbeats.clear();
        relay_reports.clear();
        log_.take();
    }
    void TearDown() override { trb_reset(); }

    bool logged(const std::string &text) {
        for (const std::string &line : log_.take())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    LogCapture log_;
};

// Frame 1: start, toggle, no address, extension (count), 5 header bytes;
// frame 2: the other 7 header bytes; then up to 7 payload bytes each, the
// fill count in bits 4-2, the end bit on the last.
TEST_F(TrbStack, MessagesAreCutIntoFramesWithCountTogglesAndFill) {
    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"7 bytes: 3 frames",
         {0x00, 0x01, 0x00, 0x03, 0x01, 0x01, 0x00},
         {"a310030000000034", "0212000003070000", "6200010003010100"}},
        {"8 bytes: 4 frames, the last with 1 byte and fill 6",
         {0x00, 0x01, 0x00, 0x04, 0x01, 0x01, 0x00, 0x09},
         {"a310040000000034", "0212000003080000", "2200010004010100", "5a09000000000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<trb::Frame> frames = trb::segment(0x1234, trb::kClassRem, c.payload);
        ASSERT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].identifier, trb::kDataFrameBit);
            EXPECT_EQ(hex(frames[i].data, 8), c.frames[i]) << "frame " << i + 1;
        }
    }
}

TEST_F(TrbStack, RelayCommandGoesOutAsTheExpectedFrames) {
    // REM message 1 to 0x00ABCD: relay 2, command 3 (pulse on), 500 ms.
    const uint8_t data[] = {2, 3, 0, 0, 0x01, 0xF4};
    ASSERT_TRUE(trb_send_rem(0xABCD, 1, data, sizeof data));
    ASSERT_EQ(sent.size(), 4u);
    for (const SentFrame &f : sent)
        EXPECT_EQ(f.id, 0x10000000u);
    EXPECT_EQ(sent[0].hex, "a3100400000000cd");
    EXPECT_EQ(sent[1].hex, "02ab0000030a0000");
    EXPECT_EQ(sent[2].hex, "2200010006020300");
    EXPECT_EQ(sent[3].hex, "520001f400000000");
}

TEST_F(TrbStack, AccessStatusAndLinkCommands) {
    ASSERT_TRUE(trb_send_ca_access_status(0x0A0B0C, false));
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].hex, "a31005000000000c");
    EXPECT_EQ(sent[1].hex, "020b0a0002120000");
    EXPECT_EQ(sent[2].hex, "2205000c00000001"); // id 5, 12 data bytes, the first 1 = denied
    sent.clear();
    ASSERT_TRUE(trb_send_assign_l3_address(0x0A0B0C, 0x0A0B0C));
    ASSERT_TRUE(trb_send_link_command(TRB_LINK_DISCOVERY));
    ASSERT_TRUE(trb_send_query_l3_address(0x123456));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].id, 0u);
    EXPECT_EQ(sent[0].hex, "070c0b0a0c0b0a00");
    EXPECT_EQ(sent[1].hex, "0500000000000000");
    EXPECT_EQ(sent[2].hex, "1056341200000000");
}

TEST_F(TrbStack, WithoutThePortNothingIsSent) {
    trb_reset();
    can_up = false;
    ASSERT_TRUE(trb_init(0, 1)); // initialised all the same
    EXPECT_TRUE(logged("Could not initialize the CAN-bus"));
    EXPECT_FALSE(trb_send_rem(1, 1, nullptr, 0));
    EXPECT_TRUE(logged("Cannot send L2 packet because the physical layer is not initialized"));
    EXPECT_TRUE(sent.empty());
    trb_reset();
    EXPECT_FALSE(trb_init(1, 1));
    EXPECT_TRUE(logged("Connection type 1 is not supported"));
}

// A bus reader's code: CA message 1 with 16 data bytes, the code type at
// payload bytes 10-11, the length at 12-13, the code from 14.
std::vector<std::string> ca_code_frames(int type, const std::string &code) {
    std::string payload = "0100" "10000000" "00000000";
    char t[5];
    std::snprintf(t, sizeof t, "%02x%02x", type & 0xFF, type >> 8);
    payload += t;
    char l[5];
    std::snprintf(l, sizeof l, "%02x00", static_cast<unsigned>(code.size() / 2));
    payload += l;
    payload += code;
    payload.resize(44, '0');
    std::vector<std::string> frames = {"a310060000000000", "0200000002160000"};
    // 22 payload bytes: 7, 7, 7, 1.
    const char *headers[] = {"22", "02", "22", "5a"};
    for (int i = 0; i < 4; ++i) {
        std::string f = headers[i] + payload.substr(static_cast<std::size_t>(i) * 14, 14);
        f.resize(16, '0');
        frames.push_back(f);
    }
    return frames;
}

TEST_F(TrbStack, CodesOfBusReadersReachEveryHandlerOfTheirAddress) {
    static char first[] = "first", second[] = "second", other[] = "other";
    trb_register_badge_handler(0x0A0B0C, collect, first);
    trb_register_badge_handler(0x0A0B0C, collect, second);
    trb_register_pin_handler(0x0A0B0C, collect, first);
    trb_register_badge_handler(0x000001, collect, other);
    struct Case {
        int type;
        const char *code;
        std::vector<std::string> delivered;
    };
    const Case cases[] = {
        {2, "12345678", {"first:12345678", "second:12345678"}},
        {0, "01020304", {"first:1234"}},
        {1, "01020304", {}},
        {7, "0109", {"first:19"}}, // an unknown type is read as a pin
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        codes.clear();
        for (const std::string &f : ca_code_frames(c.type, c.code))
            receive(0x0A0B0C, f);
        EXPECT_EQ(codes, c.delivered);
    }
    // Stopping one reader leaves the other at the same address listening.
    trb_deregister_badge_handler(0x0A0B0C, first);
    codes.clear();
    for (const std::string &f : ca_code_frames(2, "12345678"))
        receive(0x0A0B0C, f);
    EXPECT_EQ(codes, std::vector<std::string>{"second:12345678"});
}

void on_heartbeat(uint32_t node, int value, bool in1, bool in2, bool out1, bool out2) {
    heartbeats.push_back({node, value, in1, in2, out1, out2});
}
void on_relay(uint32_t node, int relay, bool active, uint32_t time) {
    relay_reports.push_back(std::to_string(node) + ":" + std::to_string(relay) + ":" + (active ? "on" : "off") + ":" +
                            std::to_string(time));
}

// A heartbeat from a REM: id 9 little-endian, length, value 7, inputs 01,
// outputs 02 (a payload of 7 bytes: 3 frames).
const std::vector<std::string> kHeartbeat = {"a310030201000000", "0200000003070000", "6209000300070102"};

TEST_F(TrbStack, LostRepeatedAndInterleavedFrames) {
    trb_set_rem_handlers({on_heartbeat, on_relay, nullptr, nullptr, nullptr});
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> frames;
        std::vector<uint32_t> nodes;
        const char *logged;
    };
    const std::string &a = kHeartbeat[0], &b = kHeartbeat[1], &e = kHeartbeat[2];
    const Case cases[] = {
        {"whole", {{0x102, a}, {0x102, b}, {0x102, e}}, {0x102}, nullptr},
        {"a repeated toggle drops the message", {{0x102, a}, {0x102, b}, {0x102, b}, {0x102, e}}, {},
         "Toggle bit error, missed L2 packet"},
        {"a lost frame shows as a toggle error", {{0x102, a}, {0x102, e}}, {}, "Toggle bit error"},
        {"two senders interleaved", {{0x102, a}, {0x203, a}, {0x102, b}, {0x203, b}, {0x203, e}, {0x102, e}},
         {0x203, 0x102}, nullptr},
        {"a new start frame begins afresh", {{0x102, a}, {0x102, b}, {0x102, a}, {0x102, b}, {0x102, e}}, {0x102},
         nullptr},
        {"an end frame with no start is dropped", {{0x102, e}}, {}, nullptr},
        {"fewer than 12 bytes", {{0x102, "e3100100000000"}}, {}, "cannot be smaller than 12 bytes"},
        {"extension type 3", {{0x102, "a3300400000000"}}, {}, "invalid header extension type 3"},
        {"RAT 5", {{0x102, "a3250400000000"}}, {}, "invalid RAT 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        heartbeats.clear();
        for (const auto &[node, frame] : c.frames)
            receive(node, frame);
        std::vector<uint32_t> nodes;
        for (const Heartbeat &h : heartbeats) {
            nodes.push_back(h.node);
            EXPECT_EQ(h.value, 7);
            EXPECT_TRUE(h.in1);
            EXPECT_FALSE(h.in2);
            EXPECT_FALSE(h.out1);
            EXPECT_TRUE(h.out2);
        }
        EXPECT_EQ(nodes, c.nodes);
        if (c.logged != nullptr)
            EXPECT_TRUE(logged(c.logged));
        else
            log_.take();
    }
}

TEST_F(TrbStack, FramesThatDoNotFitAreDropped) {
    trb_set_rem_handlers({on_heartbeat, on_relay, nullptr, nullptr, nullptr});
    const uint8_t short_frame[3] = {0xE3, 0x10, 0x01};
    trb_receive_frame(true, trb::kDataFrameBit | 5, short_frame, 3);
    EXPECT_TRUE(logged("Dropping L2 packet of 3 bytes"));
    trb_receive_frame(false, 0x7FF, short_frame, 3);
    trb_receive_frame(true, 0x01000005, short_frame, 3);
    EXPECT_TRUE(logged("Dropping unsupported L2 protocol version 1"));
    // Address, extension and fill together longer than the frame.
    receive(5, "bd00000010030000");
    EXPECT_TRUE(logged("exceed the frame"));
    // A message that never ends stops at the cap of its buffer.
    receive(6, "a310040000000000");
    bool toggle = false;
    for (std::size_t bytes_sent = 5; bytes_sent <= trb::kMaxMessage + 7; bytes_sent += 7) {
        receive(6, toggle ? "22000000000000ff" : "02000000000000ff");
        toggle = !toggle;
    }
    EXPECT_TRUE(logged("longer than 65547 bytes"));
    // A relay report with less data than it needs is refused, not read past.
    for (const char *f : {"a310030000000000", "0200000003060000", "6603000200010000"})
        receive(7, f);
    EXPECT_TRUE(relay_reports.empty());
    EXPECT_TRUE(logged("6 needed"));
}

} // namespace
