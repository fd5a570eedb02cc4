// The two coprocessor parsers and the reader ports, fed bytes and times
// directly.
#include "hal/orvhw002/coproc1_parser.h"
#include "hal/orvhw002/coproc2_parser.h"
#include "hal/orvhw002/reader_ports.h"

#include "pty_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board_test::Bytes;
using board_test::bytes_of;
using board_test::LogTail;

// Every decoded frame as one line of text.
struct Coproc1Record : orvhw002::Coproc1Sink {
    std::vector<std::string> seen;
    // The identifier is written in decimal, so 00 7B on the line shows as 123 in the expected
    // text.
    void can_frame(bool extended, uint32_t identifier, const uint8_t *data, int length) override {
        seen.push_back(std::string(extended ? "ext " : "std ") + std::to_string(identifier) + " " +
                       board_test::hex(Bytes(data, data + length)));
    }
    void input_change(int input, bool active) override {
        seen.push_back("input " + std::to_string(input) + (active ? " on" : " off"));
    }
    // The bitmap arrives here whole; the parser does not split it into inputs, so 0xA4 shows as
    // 164.
    void input_status(uint8_t bitmap) override { seen.push_back("status " + std::to_string(bitmap)); }
};

// Runs the bytes one at a time through a new parser, so no case starts with state left by another.
// The record is declared first because the parser keeps reporting to it.
std::vector<std::string> decode1(const Bytes &bytes) {
    Coproc1Record record;
    orvhw002::Coproc1Parser parser(record);
    for (uint8_t b : bytes)
        parser.feed(b);
    return record.seen;
}

struct Decode1Case {
    const char *name;
    Bytes bytes;
    std::vector<std::string> expected;
};

// Besides plain frames, the cases check how the parser finds its way back. 12 is skipped and FF 01
// rejected before FF 00 10 80 gives status 128. A length of 9 drops the frame at once; waiting for
// nine data bytes would swallow the input message behind it. Inside data the length alone counts,
// so FF 00 does not start a frame there.
TEST(Coproc1Parser, DecodesFrames) {
    const Decode1Case cases[] = {
        {"standard frame", {0xFF, 0x00, 0x00, 0x00, 0x7B, 0x02, 0x01, 0x02}, {"std 123 01 02"}},
        {"standard frame, 11 bits", {0xFF, 0x00, 0x00, 0x07, 0xFF, 0x01, 0xAA}, {"std 2047 AA"}},
        {"extended frame",
         {0xFF, 0x00, 0x02, 0x1A, 0xBC, 0xDE, 0xF0, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
         {"ext 448585456 01 02 03 04 05 06 07 08"}},
        {"input change active", {0xFF, 0x00, 0x11, 0x03, 0xFF}, {"input 3 on"}},
        {"input change, anything but FF is inactive", {0xFF, 0x00, 0x11, 0x01, 0x01}, {"input 1 off"}},
        {"button B", {0xFF, 0x00, 0x11, 0x06, 0xFF}, {"input 6 on"}},
        {"input number out of range", {0xFF, 0x00, 0x11, 0x07, 0x00, 0xFF, 0x00, 0x11, 0x02, 0xFF}, {"input 2 on"}},
        {"status bitmap", {0xFF, 0x00, 0x10, 0xA4}, {"status 164"}},
        {"noise and a bad second sync byte", {0x12, 0xFF, 0x01, 0xFF, 0x00, 0x10, 0x80}, {"status 128"}},
        {"unknown frame type", {0xFF, 0x00, 0x09, 0xFF, 0x00, 0x10, 0x01}, {"status 1"}},
        {"length above 8 dropped",
         {0xFF, 0x00, 0x00, 0x00, 0x01, 0x09, 0xFF, 0x00, 0x11, 0x04, 0xFF},
         {"input 4 on"}},
        {"FF inside data is data", {0xFF, 0x00, 0x00, 0x00, 0x05, 0x02, 0xFF, 0x00}, {"std 5 FF 00"}},
        {"two frames back to back",
         {0xFF, 0x00, 0x11, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x01, 0x42},
         {"input 1 on", "std 256 42"}},
    };
    for (const Decode1Case &c : cases)
        EXPECT_EQ(decode1(c.bytes), c.expected) << c.name;
}

// Empty frames are logged, not delivered. Remote frames are given up at the type byte, without
// waiting for an identifier or length.
TEST(Coproc1Parser, WarnsOfEmptyAndRemoteFrames) {
    struct Case {
        Bytes bytes;
        const char *warning;
    };
    const Case cases[] = {
        {{0xFF, 0x00, 0x00, 0x01, 0x23, 0x00}, "[WARN ][HAL_ORVHW002] RX empty CAN frame\n"},
        {{0xFF, 0x00, 0x02, 0, 0, 0, 1, 0x00}, "[WARN ][HAL_ORVHW002] RX empty CAN frame\n"},
        {{0xFF, 0x00, 0x01}, "[WARN ][HAL_ORVHW002] 11-bit standard remote CAN frames not yet supported\n"},
        {{0xFF, 0x00, 0x03}, "[WARN ][HAL_ORVHW002] 29-bit extended remote CAN frames not yet supported\n"},
    };
    for (const Case &c : cases) {
        LogTail log;
        Bytes bytes = c.bytes;
        // The parser is back in its first state: a following frame decodes.
        bytes.insert(bytes.end(), {0xFF, 0x00, 0x11, 0x02, 0xFF});
        EXPECT_EQ(decode1(bytes), std::vector<std::string>{"input 2 on"}) << c.warning;
        EXPECT_TRUE(log.contains(c.warning)) << log.since();
    }
}

// Writes each message as its letter with the port, then the bit count for Wiegand, then the key or
// text.
struct Coproc2Record : orvhw002::Coproc2Sink {
    std::vector<std::string> seen;
    void key(int port, char key) override { seen.push_back("K" + std::to_string(port) + " " + key); }
    void badge(int port, std::string_view text) override {
        seen.push_back("P" + std::to_string(port) + " " + std::string(text));
    }
    void wiegand(int port, int bits, std::string_view text) override {
        seen.push_back("W" + std::to_string(port) + " " + std::to_string(bits) + " " + std::string(text));
    }
};

// Like decode1, with a new parser for each text, but reset is called before the first byte.
std::vector<std::string> decode2(std::string_view text) {
    Coproc2Record record;
    orvhw002::Coproc2Parser parser(record);
    parser.reset();
    for (char c : text)
        parser.feed(static_cast<uint8_t>(c));
    return record.seen;
}

struct Decode2Case {
    const char *text;
    std::vector<std::string> expected;
};

// A key message is complete with its one character, while badge and Wiegand texts run to the
// newline. The bit count is hex: 1A is 26, fe is 254. In "PK2:4" the K is no valid port, yet it
// must not be thrown away, since it starts the next message; "W1:2GW2:01:B" recovers the same way
// after the bad digit G. An empty badge text is still delivered.
TEST(Coproc2Parser, DecodesMessages) {
    const Decode2Case cases[] = {
        {"K1:1K1:2K1:E", {"K1 1", "K1 2", "K1 E"}},
        {"P1:ABC\n", {"P1 ABC"}},
        {"W2:1A:12AB34\n", {"W2 26 12AB34"}},
        {"W1:fe:77\n", {"W1 254 77"}},
        // Cut short by a key message: abandoned, the key is handled.
        {"P1:ABK2:5", {"K2 5"}},
        {"W1:22:12P2:X\n", {"P2 X"}},
        // A bad port, colon or hex digit is looked at again as a start.
        {"K3K1:7", {"K1 7"}},
        {"PK2:4", {"K2 4"}},
        {"P1P2:Z\n", {"P2 Z"}},
        {"W1:2GW2:01:B\n", {"W2 1 B"}},
        {"W1:1AK1:9", {"K1 9"}},
        {"xyz\nK2:E", {"K2 E"}},
        // A start character in place of the key starts a new message.
        {"K1:P1:Q\n", {"P1 Q"}},
        {"P2:\n", {"P2 "}},
    };
    for (const Decode2Case &c : cases)
        EXPECT_EQ(decode2(c.text), c.expected) << c.text;
}

// Of 200 characters the first 127 are kept and the rest is read and dropped up to the newline, so
// a cut message still ends in the right place.
TEST(Coproc2Parser, CutsLongTextsTo127) {
    const std::string long_text(200, 'a');
    const auto badge = decode2("P1:" + long_text + "\n");
    ASSERT_EQ(badge.size(), 1u);
    EXPECT_EQ(badge[0], "P1 " + std::string(127, 'a'));
    // The short badge behind the long text shows that the parser is in step again; 20 in hex is 32
    // bits.
    const auto wiegand = decode2("W2:20:" + long_text + "\nP1:b\n");
    ASSERT_EQ(wiegand.size(), 2u);
    EXPECT_EQ(wiegand[0], "W2 32 " + std::string(127, 'a'));
    EXPECT_EQ(wiegand[1], "P1 b");
}

// The handler calls a port delivered, as text.
struct Delivery {
    int port;
    int bits;
    int code_type;
    int numeric;
    std::string text;
    // Compares all five fields, which lets a single EXPECT_EQ check a whole delivery.
    bool operator==(const Delivery &) const = default;
};

// At namespace scope because record_code is a plain function; SetUp empties it before each test.
std::vector<Delivery> deliveries;

// The address of deliveries serves as the context, which checks that the pointer given to init
// comes back unchanged. The text is copied, so it stays valid after the call.
void record_code(int port, int bits, const hal_reader_code *code, void *context) {
    EXPECT_EQ(context, &deliveries);
    deliveries.push_back({port, bits, code->code_type, code->numeric_code, code->text_code});
}

class ReaderPortsTest : public ::testing::Test {
  protected:
    void SetUp() override { deliveries.clear(); }
    // Feeds the characters as single keys, all at the same time. Key times are in seconds, while
    // those of badge are in milliseconds.
    void keys(int port, std::string_view text, int64_t now_s) {
        for (char c : text)
            ports.key(port, c, now_s);
    }
    // GoogleTest builds a new fixture object for each test, so no entry, handler or last badge
    // carries over.
    orvhw002::ReaderPorts ports;
};

TEST_F(ReaderPortsTest, KeypadEntry) {
    ASSERT_TRUE(ports.init(HAL_READER_KEYPAD, 1, record_code, &deliveries));
    keys(1, "12E", 1000);
    ASSERT_EQ(deliveries.size(), 1u);
    // The entry arrives without its E, both as text and as the number 12.
    EXPECT_EQ(deliveries[0], (Delivery{1, 0, 0, 12, "12"}));

    // Enter on an empty entry does nothing.
    keys(1, "E", 1001);
    EXPECT_EQ(deliveries.size(), 1u);

    // 5 s after the last key the entry still stands; 6 s later it restarts.
    keys(1, "4", 1010);
    keys(1, "5", 1015);
    keys(1, "E", 1015);
    // The 8 comes 1026 - 1020 = 6 s after the 7, so the 7 is dropped and Enter delivers "8" alone.
    // Above, the gap of 5 s kept "45" together.
    keys(1, "7", 1020);
    keys(1, "8", 1026);
    keys(1, "E", 1026);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[1].text, "45");
    EXPECT_EQ(deliveries[2].text, "8");
    EXPECT_EQ(deliveries[2].numeric, 8);
}

// An entry holds up to 30 keys. One more discards the entry instead of cutting it, so a wrong code
// is not delivered in shortened form.
TEST_F(ReaderPortsTest, KeypadEntryLimitAndPorts) {
    ASSERT_TRUE(ports.init(HAL_READER_KEYPAD, 1, record_code, &deliveries));
    ASSERT_TRUE(ports.init(HAL_READER_KEYPAD, 2, record_code, &deliveries));
    keys(1, std::string(30, '9') + "E", 50);
    ASSERT_EQ(deliveries.size(), 1u);
    // Only the text is compared; thirty nines do not fit into the int of the numeric code.
    EXPECT_EQ(deliveries[0].text, std::string(30, '9'));

    // The 31st key clears the entry; what follows starts anew.
    keys(1, std::string(31, '1') + "23E", 60);
    // The 31 ones, the last included, are gone without a delivery, and only "23" comes through.
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].text, "23");

    // Each port keeps its own entry.
    keys(1, "5", 70);
    keys(2, "6", 70);
    keys(2, "E", 70);
    keys(1, "E", 70);
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries[2], (Delivery{2, 0, 0, 6, "6"}));
    EXPECT_EQ(deliveries[3], (Delivery{1, 0, 0, 5, "5"}));
}

// The time is measured from the last read, not from the last delivery. The read at 12400 is 2400
// ms after the delivery at 10000 but only 1400 ms after the read at 11000, so it is swallowed. At
// 14400 the gap is 2000 ms, which is enough for a new delivery.
TEST_F(ReaderPortsTest, BadgeRepeatsAreSwallowedWhileInTheField) {
    ASSERT_TRUE(ports.init(HAL_READER_PROXIMITY, 1, record_code, &deliveries));
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "ABC", 10'000);
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "ABC", 11'000);
    EXPECT_EQ(deliveries.size(), 1u);
    // Each swallowed read refreshes the time: still in the field.
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "ABC", 12'400);
    EXPECT_EQ(deliveries.size(), 1u);
    // 2 s after the last read: delivered again.
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "ABC", 14'400);
    EXPECT_EQ(deliveries.size(), 2u);
    // A different text at once.
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "XYZ", 14'500);
    ASSERT_EQ(deliveries.size(), 3u);
    // A badge has only its text: bit count, code type and numeric code are 0.
    EXPECT_EQ(deliveries[2], (Delivery{1, 0, 0, 0, "XYZ"}));
    // A new init forgets the last badge.
    ASSERT_TRUE(ports.init(HAL_READER_PROXIMITY, 1, record_code, &deliveries));
    ports.badge(HAL_READER_PROXIMITY, 1, 0, "XYZ", 14'600);
    EXPECT_EQ(deliveries.size(), 4u);
}

// Wiegand reads follow the same repeat rule as badges, so the second one, 100 ms later, is
// swallowed. Reads on ports without a handler are dropped without effect on port 2.
TEST_F(ReaderPortsTest, WiegandCarriesItsBitCount) {
    ASSERT_TRUE(ports.init(HAL_READER_WIEGAND, 2, record_code, &deliveries));
    ports.badge(HAL_READER_WIEGAND, 2, 26, "12AB34", 5'000);
    ports.badge(HAL_READER_WIEGAND, 2, 26, "12AB34", 5'100);
    // Wiegand port 1 and the badge port 2 have no handler.
    ports.badge(HAL_READER_WIEGAND, 1, 26, "12AB34", 5'200);
    ports.badge(HAL_READER_PROXIMITY, 2, 0, "12AB34", 5'200);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0], (Delivery{2, 26, 0, 0, "12AB34"}));
}

// Both init and deinit must refuse a port outside 1 and 2 or an unknown type.
TEST_F(ReaderPortsTest, InitChecksTypeAndPort) {
    struct Case {
        int type;
        int port;
        const char *error;
    };
    const Case cases[] = {
        {1, 3, "This hardware only has 2 keypad ports, port 3 not supported\n"},
        {2, 0, "This hardware only has 2 proximity ports, port 0 not supported\n"},
        {3, 9, "This hardware only has 2 wiegand ports, port 9 not supported\n"},
        {4, 1, "Unknown internal reader type 4\n"},
    };
    for (const Case &c : cases) {
        LogTail log;
        EXPECT_FALSE(ports.init(c.type, c.port, record_code, &deliveries));
        EXPECT_FALSE(ports.deinit(c.type, c.port));
        EXPECT_TRUE(log.contains(c.error)) << log.since();
    }
    ASSERT_TRUE(ports.init(HAL_READER_KEYPAD, 2, record_code, &deliveries));
    // After deinit a complete entry on the port, Enter included, must reach no handler.
    ASSERT_TRUE(ports.deinit(HAL_READER_KEYPAD, 2));
    keys(2, "1E", 1);
    EXPECT_TRUE(deliveries.empty());
}

} // namespace
