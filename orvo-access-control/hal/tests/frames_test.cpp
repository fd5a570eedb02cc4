// Outgoing coprocessor messages against bytes written out by hand.
#include "hal/orvhw002/frames.h"

#include "pty_board.h"

#include <gtest/gtest.h>

namespace {

using board_test::Bytes;
using board_test::hex;

// One call of output_command with the complete message it must give.
struct OutputCase {
    int output;
    bool level;
    uint16_t duration;
    Bytes expected;
};

// The level goes out as given and the duration high byte first, so 500 = 0x01F4 becomes 01 F4. The
// first row equals the message the board tests expect for hal_set_output_state(1, true): steady on
// is level false with duration 1.
TEST(CoprocFrames, OutputCommand) {
    const OutputCase cases[] = {
        {1, false, 1, {0xFF, 0x00, 0x09, 0x05, 0x02, 0x01, 0x00, 0x00, 0x01}},
        {4, true, 500, {0xFF, 0x00, 0x09, 0x05, 0x02, 0x04, 0x01, 0x01, 0xF4}},
        {2, true, 0xFFFF, {0xFF, 0x00, 0x09, 0x05, 0x02, 0x02, 0x01, 0xFF, 0xFF}},
        {3, false, 0x1234, {0xFF, 0x00, 0x09, 0x05, 0x02, 0x03, 0x00, 0x12, 0x34}},
    };
    for (const OutputCase &c : cases)
        EXPECT_EQ(hex(orvhw002::output_command(c.output, c.level, c.duration)), hex(c.expected))
            << "output " << c.output;
}

// The last two bytes are the LED number and its state, 1 for on and 0 for off.
TEST(CoprocFrames, LedCommand) {
    EXPECT_EQ(hex(orvhw002::led_command(1, true)), "FF 00 0A 02 01 01");
    EXPECT_EQ(hex(orvhw002::led_command(6, false)), "FF 00 0A 02 06 00");
}

struct CanCase {
    bool extended;
    uint32_t identifier;
    Bytes data;
    const char *expected;
};

// Standard identifiers take two bytes, extended ones four, both high byte first, and both are
// masked: 0xFD23 & 0x7FF = 0x523, and 0xE0000001 & 0x1FFFFFFF = 1. An empty frame still carries
// its length byte 00.
TEST(CoprocFrames, CanFrames) {
    const CanCase cases[] = {
        {false, 123, {1, 2, 3, 4, 5, 6, 7, 8}, "FF 00 00 00 7B 08 01 02 03 04 05 06 07 08"},
        {false, 0x7FF, {0xAA}, "FF 00 00 07 FF 01 AA"},
        // Bits above the 11-bit identifier are not sent.
        {false, 0xFD23, {}, "FF 00 00 05 23 00"},
        {true, 0x1ABCDEF0, {0x10, 0x20}, "FF 00 02 1A BC DE F0 02 10 20"},
        {true, 0x1FFFFFFF, {0, 0, 0, 0, 0, 0, 0, 0}, "FF 00 02 1F FF FF FF 08 00 00 00 00 00 00 00 00"},
        {true, 0xE0000001, {}, "FF 00 02 00 00 00 01 00"},
    };
    for (const CanCase &c : cases)
        EXPECT_EQ(hex(orvhw002::can_frame(c.extended, c.identifier, c.data.data(), static_cast<int>(c.data.size()))),
                  c.expected)
            << std::hex << c.identifier;
}

struct SignalCase {
    int type;
    int port;
    bool granted;
    const char *expected;
};

// Types 1, 2 and 3 give K, P and W; type 7 gives S. A port beyond the second, such as 5, is
// written as 2.
TEST(CoprocFrames, SignalAccessTexts) {
    const SignalCase cases[] = {
        {2, 2, false, "P2:AD\n"}, {2, 1, true, "P1:AA\n"}, {1, 1, true, "K1:AA\n"},
        {3, 2, true, "W2:AA\n"},  {7, 1, false, "S1:AD\n"}, {1, 5, false, "K2:AD\n"},
    };
    for (const SignalCase &c : cases)
        EXPECT_EQ(orvhw002::signal_access_text(c.type, c.port, c.granted), c.expected);
}

} // namespace
