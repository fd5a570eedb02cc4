// Codes from the built-in reader ports: the checks and formatting of each
// driver as tables, then the same drivers started by the framework over the
// real board driver on pseudo-terminals, with the code events they send.
#include "olep_capture.h"
#include "pty_board.h"

#include "olep/olep.h"
#include "readers/port_codes.h"
#include "readers/readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using board_test::bytes_of;
using board_test::LogTail;

// Copies at most one character less than the array holds. The code_type is left as the struct
// initialises it, and the cases that expect a delivery depend on that being 0.
hal_reader_code text(const std::string &t) {
    hal_reader_code code;
    std::strncpy(code.text_code, t.c_str(), sizeof code.text_code - 1);
    return code;
}

// Any code_type other than 0 is refused by the port functions; 1 stands for that here.
hal_reader_code numeric(int32_t n) {
    hal_reader_code code;
    code.code_type = 1;
    code.numeric_code = n;
    return code;
}

// An empty delivered means the code is dropped, and a null logged means the log is not checked for
// that case.
struct WiegandCase {
    int bits;
    std::string text;
    std::optional<std::string> delivered;
    const char *logged;
};

// FFFFFFC has 13 ones in its upper half and fails the even check. 0000000 passes that one with no
// ones but then fails the odd check. The sign in -808000 is refused because the digits are parsed
// into an unsigned value.
TEST(WiegandCodes, BitCountsParityAndFormatting) {
    const WiegandCase cases[] = {
        {26, "8080008", "010001", nullptr},                   // facility 1, card 1
        {26, "80800080", "010001", nullptr},                  // padding beyond 28 bits is cut
        {26, "FFFFFFC", std::nullopt, "Invalid even parity for 26-bit Wiegand code\n"},
        {26, "0000000", std::nullopt, "Invalid odd parity for 26-bit Wiegand code\n"},
        {26, "7FFFFFC", "FFFFFF", nullptr}, // all data ones: 0+12 even, 12+1 odd
        {26, "808000", std::nullopt, "Dropping code because of decoding failure\n"},  // too short
        {26, "80800G8", std::nullopt, "Dropping code because of decoding failure\n"}, // not hexadecimal
        {26, "-808000", std::nullopt, "Dropping code because of decoding failure\n"},
        {32, "0123456789AB", "01234567", nullptr},
        {44, "0123456789ABCDEF", "0123456789", nullptr},
        {34, "012345678", std::nullopt, "No decoding support for 34-bits code, dropping scan event\n"},
        {0, "", std::nullopt, "No decoding support for 0-bits code, dropping scan event\n"},
    };
    for (const WiegandCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + c.text);
        // Made before the call so that it can catch what the call logs.
        LogTail log;
        EXPECT_EQ(readers_wiegand_code(c.bits, text(c.text)), c.delivered);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    LogTail log;
    EXPECT_EQ(readers_wiegand_code(26, numeric(5)), std::nullopt);
    EXPECT_TRUE(log.contains("Wiegand code ignored because it's not of the type string\n"));
}

// A parity failure writes two lines, the error that names the parity and this warning about the
// drop. The table above checks the first, this test the second.
TEST(WiegandCodes, ParityFailureAlsoWarnsOfTheDrop) {
    LogTail log;
    EXPECT_EQ(readers_wiegand_code(26, text("FFFFFFC")), std::nullopt);
    EXPECT_TRUE(log.contains("[WARN ][READER_WIEGAND] Dropping code because of decoding failure\n"));
}

struct M40Case {
    int type;
    std::string text;
    std::optional<std::string> delivered;
};

// The limit is more than four characters other than 0. AB00001234 has six, but type 14 loses AB
// first and is left with four, so it is dropped. A single A is shorter than the prefix and becomes
// empty instead of failing.
TEST(M40Codes, NearlyEmptyBadgesAndThePrefixOfType14) {
    const M40Case cases[] = {
        {4, "0000100200", std::nullopt}, // two characters other than 0
        {4, "0000100234", std::nullopt}, // four
        {4, "0001102340", "0001102340"}, // five
        {9, "ABCDE", "ABCDE"},
        {14, "AB12345678", "12345678"},
        {14, "AB00001234", std::nullopt}, // the prefix does not count
        {14, "A", std::nullopt},
        {4, "", std::nullopt},
    };
    for (const M40Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        EXPECT_EQ(readers_m40_code(c.type, text(c.text)), c.delivered);
    }
}

TEST(M40Codes, NumericCodesAreDropped) {
    LogTail log;
    hal_reader_code code = numeric(0);
    // The text must have more than four characters other than 0. Otherwise the near-empty check
    // would drop the code first and the type message expected below would not be logged.
    std::strcpy(code.text_code, "12345678");
    EXPECT_EQ(readers_m40_code(4, code), std::nullopt);
    EXPECT_TRUE(log.contains("M40 code ignored because it's not of the type string\n"));
    EXPECT_EQ(readers_m50_code(numeric(1234)), std::nullopt);
    EXPECT_TRUE(log.contains("M50 code ignored because it's not of the type string\n"));
    // The same four digits pass as text, which shows that the M50 path has no near-empty filter.
    EXPECT_EQ(readers_m50_code(text("1234")), "1234");
}

// The framework's drivers on the board's reader ports.
class BoardReaders : public board_test::BoardRoot {
  protected:
    // The board has to be running before a test starts its readers, since their init opens ports
    // on it.
    void SetUp() override {
        BoardRoot::SetUp();
        start_board();
        passage_test::capture_olep();
    }
    // The readers are stopped while the board still exists, and the event sender is removed before
    // the board goes away. The registry is global, so a reader left running would carry over into
    // the next test.
    void TearDown() override {
        readers_deinit_all();
        olep_set_sender(nullptr);
        BoardRoot::TearDown();
    }

    // Zone and passage are derived from the id, 701 and 801 for reader 1, so that event() can work
    // out the expected line from the id alone.
    static ReaderRecord reader(int64_t id, int type, int connection, int port) {
        ReaderRecord r;
        r.id = id;
        r.name = "r" + std::to_string(id);
        r.moduleid = board_test::kModuleId;
        r.zone = 700 + id;
        r.passage = 800 + id;
        r.type = type;
        r.connection = connection;
        r.port = port;
        return r;
    }

    // The code events sent until the line has been quiet a while.
    static std::vector<std::string> events(size_t at_least, std::chrono::milliseconds wait = 3s) {
        // Waits until enough events have arrived or the time is up. A missing event therefore ends
        // in a failed comparison and not in a hang.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (passage_test::captured().size() < at_least && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The extra pause lets surplus events arrive, so a code that should have been dropped
        // shows up in the comparison.
        std::this_thread::sleep_for(150ms);
        return passage_test::take_captured();
    }
    LogTail log;
};

// Must match the captured event text exactly, including the zone and passage offsets used by
// reader().
std::string event(int64_t reader, int type, const std::string &code) {
    return std::string("evt/accesscode m=") + board_test::kModuleId + " r=" + std::to_string(reader) + " z=" + std::to_string(700 + reader) +
           " p=" + std::to_string(800 + reader) + " t=" + std::to_string(type) + " c=" + code;
}

// Covers three drivers on one line. The first badge is nearly empty and dropped, the type 14 badge
// loses AB, and the second Wiegand code fails parity. W2:22 carries the bit count in hex, 34 in
// decimal, which has no decoding. The keys 4 and 2 followed by E give one event with 42, and the
// second E, with no digits before it, gives none.
TEST_F(BoardReaders, CodesAtThePortsBecomeCodeEvents) {
    ASSERT_TRUE(readers_start(reader(1, 4, 5, 1)));
    ASSERT_TRUE(readers_start(reader(2, 14, 5, 2)));
    ASSERT_TRUE(readers_start(reader(3, 5, 7, 1)));
    ASSERT_TRUE(readers_start(reader(4, 8, 2, 2)));
    coproc2.write(bytes_of("P1:0000100200\nP1:9876543210\nP2:AB12345678\nW2:1A:8080008\nW2:1A:FFFFFFC\n"
                           "W2:22:012345678\nK1:4K1:2K1:EK1:E"));
    // Badge and Wiegand codes arrive with event type 1, keypad codes with type 2.
    const std::vector<std::string> expected = {event(1, 1, "9876543210"), event(2, 1, "12345678"),
                                               event(4, 1, "010001"), event(3, 2, "42")};
    EXPECT_EQ(events(expected.size()), expected);
    EXPECT_TRUE(log.contains("No decoding support for 34-bits code, dropping scan event\n"));
}

TEST_F(BoardReaders, VetoedCodesAreDropped) {
    // The lambda captures nothing, as it must to convert to the plain function pointer in
    // readers_hooks.
    readers_set_hooks({[](int64_t, const char *code) { return std::strcmp(code, "1111122222") == 0; }});
    ASSERT_TRUE(readers_start(reader(1, 4, 5, 1)));
    coproc2.write(bytes_of("P1:1111122222\nP1:3333344444\n"));
    // The allowed code is sent after the vetoed one, so its arrival proves that the first was
    // already handled and dropped.
    EXPECT_EQ(events(1), (std::vector<std::string>{event(1, 1, "3333344444")}));
    EXPECT_TRUE(log.contains("[ERROR][READER_M40] Not processing code as a result of a scenario veto\n"));
    // The hooks are global and TearDown does not reset them, so the veto has to be removed here.
    readers_set_hooks({});
}

TEST_F(BoardReaders, StoppedAndRestartedReadersFollowTheirNewRecord) {
    ReaderRecord r = reader(1, 4, 5, 1);
    ASSERT_TRUE(readers_start(r));
    ASSERT_TRUE(readers_stop(1));
    coproc2.write(bytes_of("P1:5555566666\n"));
    // Nothing is expected, so this waits the full 300 ms before it finds the list empty.
    EXPECT_TRUE(events(1, 300ms).empty());
    r.zone = 7001; // a new zone after an update
    r.id = 5;
    // Starting on the same port again also requires that the stop released it. The event must
    // carry the new id and zone and nothing from the first record.
    ASSERT_TRUE(readers_start(r));
    coproc2.write(bytes_of("P1:7777788888\n"));
    const std::vector<std::string> got = events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("r=5 z=7001"), std::string::npos) << got[0];
}

struct InitCase {
    int type, connection, port;
    const char *logged;
};

TEST_F(BoardReaders, InitChecksConnectionAndPort) {
    const InitCase cases[] = {
        {4, 7, 1, "Only ORVO badge connection is possible for the M40 reader\n"},
        {5, 5, 1, "Only ORVO keypad connection is possible for the M50 reader\n"},
        {15, 1, 1, "Only Wiegand is possible for the Wiegand reader\n"},
        {4, 5, 3, "Could not initialize the internal access reader\n"},
        {6, 7, 3, "Could not initialize the internal keypad reader\n"},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.logged);
        LogTail mark;
        EXPECT_FALSE(readers_start(reader(9, c.type, c.connection, c.port)));
        EXPECT_TRUE(mark.contains(c.logged));
        readers_stop(9);
    }
}

// A denied badge and a granted keypad cover both signals on two kinds of port. The drivers write
// their own signal to the port, so the LED and buzzer fallback of readers_signal_access is not
// used.
TEST_F(BoardReaders, SignalsGoToTheReaderPort) {
    const ReaderRecord badge = reader(1, 4, 5, 2);
    const ReaderRecord keypad = reader(2, 5, 7, 1);
    ASSERT_TRUE(readers_start(badge));
    ASSERT_TRUE(readers_start(keypad));
    EXPECT_TRUE(readers_signal_access(badge, false));
    EXPECT_EQ(coproc2.read(6), bytes_of("P2:AD\n"));
    EXPECT_TRUE(readers_signal_access(keypad, true));
    EXPECT_EQ(coproc2.read(6), bytes_of("K1:AA\n"));
    // LED and buzzer requests are accepted and go nowhere.
    EXPECT_TRUE(readers_set_led(badge, 4, 500, 5));
    EXPECT_TRUE(readers_set_buzzer(badge, 1, 500, 2));
    // Any byte written by the two requests above would show up here.
    EXPECT_TRUE(coproc2.read_quiet().empty());
}

} // namespace
