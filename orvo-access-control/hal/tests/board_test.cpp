// The orvhw002 driver over pseudo-terminals: outputs and their state file,
// inputs, the reader ports, CAN inside the first coprocessor's link.
#include "pty_board.h"

#include "hal/hal.h"
#include "hal/orvhw002/orvhw002.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace board_test {
namespace {

// Builds the nine bytes expected on the first coprocessor's line for one output command. Five
// fixed bytes lead, then come the output number, the level and the duration as high and low byte,
// so a duration of 300 (0x012C) is passed as 0x01, 0x2C.
Bytes output_bytes(int n, int level, int dh, int dl) {
    return {0xFF, 0x00, 0x09, 0x05, 0x02, static_cast<uint8_t>(n), static_cast<uint8_t>(level),
            static_cast<uint8_t>(dh), static_cast<uint8_t>(dl)};
}

using OutputsTest = BoardRoot;

// A steady state goes out with the level byte inverted: on is sent as 0 and off as 1, both with
// duration 1. Each call must also raise one "output" event carrying the logical state, not the
// wire level.
TEST_F(OutputsTest, SetStateSendsCommandEventAndStateFile) {
    start_board();
    hal_set_output_state(1, true);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(1, 0, 0, 1)));
    hal_set_output_state(3, true);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(3, 0, 0, 1)));
    hal_set_output_state(2, false);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(2, 1, 0, 1)));
    // The file is one byte with output n at bit n - 1: outputs 1 and 3 on give 0x01 | 0x04 = 0x05,
    // and switching output 2 off leaves bit 1 clear.
    EXPECT_EQ(read_text("tmp/outputstates.bin"), std::string(1, '\x05'));
    // The whole list is compared, so a surplus event or another order fails as well.
    EXPECT_EQ(HookRecorder::instance().events(),
              (std::vector<HookEvent>{{"output", 1, true, ""}, {"output", 3, true, ""}, {"output", 2, false, ""}}));
    EXPECT_TRUE(hal_get_output_state(1));
    EXPECT_FALSE(hal_get_output_state(2));
    EXPECT_TRUE(hal_get_output_state(3));

    // Outputs outside 1..4 are ignored altogether.
    hal_set_output_state(5, true);
    hal_set_output_state(0, true);
    // Neither call may put a byte on the line, and the event count of 3 below shows that the hook
    // stayed silent too.
    EXPECT_TRUE(coproc1.read_quiet().empty());
    EXPECT_FALSE(hal_get_output_state(5));
    EXPECT_EQ(HookRecorder::instance().events().size(), 3u);
}

// A hard link tells replacing from rewriting: both names share one inode, so a write in place
// would turn old.bin to 0x00 as well. Only a new file put under the old name leaves the link at
// 0x08.
TEST_F(OutputsTest, StateFileIsReplacedNotRewritten) {
    start_board();
    hal_set_output_state(4, true);
    // Output 4 alone is bit 3, hence 0x08. This is an ASSERT because the link below needs the file
    // to exist.
    ASSERT_EQ(read_text("tmp/outputstates.bin"), std::string(1, '\x08'));
    // A second name of the old file keeps the old contents.
    std::filesystem::create_hard_link(path("tmp/outputstates.bin"), path("tmp/old.bin"));
    hal_set_output_state(4, false);
    // With every output off the file stays, holding one zero byte. That differs from having no
    // file, which restores nothing at the next start.
    EXPECT_EQ(read_text("tmp/outputstates.bin"), std::string(1, '\x00'));
    EXPECT_EQ(read_text("tmp/old.bin"), std::string(1, '\x08'));
}

// Losing the state file must not keep an output from switching: the error is logged and the
// command still goes out.
TEST_F(OutputsTest, StateFileFailureStillSendsTheCommand) {
    // Without its directory the state file cannot be opened for writing, which forces the failure.
    std::filesystem::remove_all(path("tmp"));
    start_board();
    LogTail log;
    hal_set_output_state(2, true);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(2, 0, 0, 1)));
    EXPECT_TRUE(log.contains("[ERROR][HAL_ORVHW002] Could not open output states file\n")) << log.since();
}

// In a pulse the level byte follows the argument, 1 for true and 0 for false, the reverse of the
// steady commands. While the pulse runs, the reported state is the pulse level; when it ends, the
// opposite level is reported by a second event.
TEST_F(OutputsTest, PulseModes) {
    start_board();
    hal_set_output_pulse(2, true, 300);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(2, 1, 0x01, 0x2C)));
    EXPECT_TRUE(hal_get_output_state(2));
    hal_set_output_pulse(3, false, 300);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(3, 0, 0x01, 0x2C)));
    EXPECT_FALSE(hal_get_output_state(3));

    // The end of each pulse is reported after its duration; the two ends
    // of equal pulses may come in either order.
    ASSERT_TRUE(HookRecorder::instance().wait_count(4));
    std::vector<HookEvent> events = HookRecorder::instance().events();
    ASSERT_EQ(events.size(), 4u);
    // The two starts lead the list because the second pulse is begun well within the 300 ms of the
    // first; a longer stall between the calls would let an end come in between.
    EXPECT_EQ(std::vector<HookEvent>(events.begin(), events.begin() + 2),
              (std::vector<HookEvent>{{"output", 2, true, ""}, {"output", 3, false, ""}}));
    std::vector<HookEvent> ends(events.begin() + 2, events.end());
    // Sorting the two ends by output number makes the comparison independent of which pulse ended
    // first.
    if (ends[0].number > ends[1].number)
        std::swap(ends[0], ends[1]);
    EXPECT_EQ(ends, (std::vector<HookEvent>{{"output", 2, false, ""}, {"output", 3, true, ""}}));
    EXPECT_FALSE(hal_get_output_state(2));
    EXPECT_TRUE(hal_get_output_state(3));
    // A pulse is not a steady state: no state file is written for it.
    EXPECT_FALSE(std::filesystem::exists(path("tmp/outputstates.bin")));
}

// An output that is steadily on must not be disturbed by a pulse: no command, no event, and the
// state stays on.
TEST_F(OutputsTest, PulseOnASteadilyOnOutputSendsNothing) {
    start_board();
    hal_set_output_state(1, true);
    // The command of the steady state is read off the line and its event cleared, so that whatever
    // shows up afterwards can only come from the pulse.
    ASSERT_EQ(coproc1.read(9).size(), 9u);
    HookRecorder::instance().clear();
    hal_set_output_pulse(1, false, 200);
    // The quiet time of 300 ms outlasts the pulse of 200 ms, so an end event would also have shown
    // by the time the events are checked.
    EXPECT_TRUE(coproc1.read_quiet(300ms).empty());
    EXPECT_TRUE(HookRecorder::instance().events().empty());
    EXPECT_TRUE(hal_get_output_state(1));
}

// The duration field has 16 bits. 70000 is limited to 65535, sent as FF FF; plain truncation would
// leave 70000 - 65536 = 4464 and cut the pulse short.
TEST_F(OutputsTest, LongPulsesKeepTheLongestDuration) {
    start_board();
    hal_set_output_pulse(4, true, 70000);
    EXPECT_EQ(hex(coproc1.read(9)), hex(output_bytes(4, 1, 0xFF, 0xFF)));
}

// The file has to be there before the start, since that is when it is read. 0x05 has bits 0 and 2
// set, so outputs 1 and 3 come back on. One "restored" event is raised per output in ascending
// order, the off ones included, and each carries the module id.
TEST_F(OutputsTest, RestoredAtStartWithoutCommands) {
    write_file("tmp/outputstates.bin", {0x05});
    start_board();
    EXPECT_EQ(HookRecorder::instance().events(), (std::vector<HookEvent>{{"restored", 1, true, kModuleId},
                                                                        {"restored", 2, false, kModuleId},
                                                                        {"restored", 3, true, kModuleId},
                                                                        {"restored", 4, false, kModuleId}}));
    // Restoring only takes over the states in memory; the coprocessor gets no command for them.
    EXPECT_TRUE(coproc1.read_quiet().empty());
    EXPECT_TRUE(hal_get_output_state(1));
    EXPECT_FALSE(hal_get_output_state(2));
    EXPECT_TRUE(hal_get_output_state(3));
    // A restored steady-on output takes no pulse.
    hal_set_output_pulse(3, false, 100);
    EXPECT_TRUE(coproc1.read_quiet().empty());
}

// A missing file is not read as "all off": not even the off events of a restore are raised, though
// every output reads as off.
TEST_F(OutputsTest, NoStateFileRestoresNothing) {
    start_board();
    EXPECT_TRUE(HookRecorder::instance().events().empty());
    for (int n = 1; n <= 4; ++n)
        EXPECT_FALSE(hal_get_output_state(n));
}

using InputsTest = BoardRoot;

// Each accepted change raises two events, first "input" without a module id and then "scenario"
// with it. That is why one message is awaited with a count of 2 and both with 4.
TEST_F(InputsTest, InputChangesAreReported) {
    start_board();
    // A change message has type 0x11, then the input number and its value: FF is active, 00
    // inactive.
    coproc1.write({0xFF, 0x00, 0x11, 0x02, 0xFF});
    ASSERT_TRUE(HookRecorder::instance().wait_count(2));
    EXPECT_TRUE(hal_get_input_state(2));
    coproc1.write({0xFF, 0x00, 0x11, 0x02, 0x00});
    // Buttons (inputs 5 and 6) are no digital inputs.
    coproc1.write({0xFF, 0x00, 0x11, 0x05, 0xFF});
    ASSERT_TRUE(HookRecorder::instance().wait_count(4));
    EXPECT_EQ(HookRecorder::instance().events(), (std::vector<HookEvent>{{"input", 2, true, ""},
                                                                        {"scenario", 2, true, kModuleId},
                                                                        {"input", 2, false, ""},
                                                                        {"scenario", 2, false, kModuleId}}));
    EXPECT_FALSE(hal_get_input_state(2));
    // Numbers that are no digital input, the button included, read as off.
    EXPECT_FALSE(hal_get_input_state(5));
    EXPECT_FALSE(hal_get_input_state(0));
}

// The bitmap holds input n at bit 8 - n. 0xA8 = 1010 1000 sets bit 7 (input 1), bit 5 (input 3)
// and bit 3 (the button); 0x90 = 1001 0000 sets bit 7 (input 1) and bit 4 (input 4). Against the
// first bitmap only inputs 3 and 4 differ, so only they are reported again.
TEST_F(InputsTest, StatusBitmapReportsOnlyChanges) {
    start_board();
    // Inputs 1 and 3 on, button A (bit 3) pressed.
    coproc1.write({0xFF, 0x00, 0x10, 0xA8});
    ASSERT_TRUE(HookRecorder::instance().wait_count(4));
    // Same inputs again, input 3 off, input 4 on.
    coproc1.write({0xFF, 0x00, 0x10, 0x90});
    ASSERT_TRUE(HookRecorder::instance().wait_count(8));
    // Gives surplus events, such as a repeated input 1, time to arrive before the exact
    // comparison.
    std::this_thread::sleep_for(100ms);
    // Within one bitmap the changes come in ascending input order, each as an "input" and
    // "scenario" pair; the button leaves no event.
    const std::vector<HookEvent> expected{
        {"input", 1, true, ""},  {"scenario", 1, true, kModuleId},  {"input", 3, true, ""},
        {"scenario", 3, true, kModuleId}, {"input", 3, false, ""}, {"scenario", 3, false, kModuleId},
        {"input", 4, true, ""},  {"scenario", 4, true, kModuleId},
    };
    EXPECT_EQ(HookRecorder::instance().events(), expected);
    EXPECT_TRUE(hal_get_input_state(1));
    EXPECT_FALSE(hal_get_input_state(2));
    EXPECT_FALSE(hal_get_input_state(3));
    EXPECT_TRUE(hal_get_input_state(4));
}

// Codes delivered by the reader ports, in arrival order.
struct Codes {
    // Guards seen, which the handler fills while the test thread waits in wait_count.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> seen; // bits, text

    // A static member, so that it fits the plain function pointer of the hal; the object comes
    // back through context. The code's text is copied into the string here, behind the port
    // number, so no pointer into the code outlives the call.
    static void handler(int port, int bits, const hal_reader_code *code, void *context) {
        auto *self = static_cast<Codes *>(context);
        std::lock_guard guard(self->lock);
        self->seen.emplace_back(bits, std::to_string(port) + ":" + code->text_code);
        self->changed.notify_all();
    }
    // Returns false if fewer than count codes arrived within 3 s. The predicate is checked before
    // sleeping, so codes delivered before the call count too.
    bool wait_count(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 3s, [&] { return seen.size() >= count; });
    }
};

using ReaderPortTest = BoardRoot;

// Four messages give three codes: the second P1:ABC is swallowed as a repeat of the badge just
// read, the hex field 1A of the Wiegand message becomes 26 bits, and the keys 1, 2 and E form the
// single entry "12". Badge and keypad codes carry 0 bits.
TEST_F(ReaderPortTest, CodesFromTheSecondCoprocessor) {
    start_board();
    Codes codes;
    ASSERT_TRUE(hal_access_reader_init(HAL_READER_PROXIMITY, 1, Codes::handler, &codes));
    ASSERT_TRUE(hal_access_reader_init(HAL_READER_WIEGAND, 2, Codes::handler, &codes));
    ASSERT_TRUE(hal_access_reader_init(HAL_READER_KEYPAD, 1, Codes::handler, &codes));
    coproc2.write(bytes_of("P1:ABC\nP1:ABC\nW2:1A:12AB34\nK1:1K1:2K1:E"));
    ASSERT_TRUE(codes.wait_count(3));
    // Leaves time for a surplus code to show up before the exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(codes.seen, (std::vector<std::pair<int, std::string>>{{0, "1:ABC"}, {26, "2:12AB34"}, {0, "1:12"}}));
    EXPECT_TRUE(hal_access_reader_set_led(HAL_READER_PROXIMITY, 1, true));
    EXPECT_TRUE(hal_access_reader_set_buzzer(HAL_READER_PROXIMITY, 1, true));
}

// The reader type picks the letter and the result picks the ending: AD for refused, AA for
// granted. The first coprocessor must see none of it.
TEST_F(ReaderPortTest, SignalAccessGoesToTheSecondCoprocessor) {
    start_board();
    EXPECT_TRUE(hal_access_reader_signal_access(HAL_READER_PROXIMITY, 2, false));
    EXPECT_EQ(coproc2.read(6), bytes_of("P2:AD\n"));
    EXPECT_TRUE(hal_access_reader_signal_access(HAL_READER_KEYPAD, 1, true));
    EXPECT_EQ(coproc2.read(6), bytes_of("K1:AA\n"));
    EXPECT_TRUE(coproc1.read_quiet().empty());
}

// The counterpart of Codes for CAN: frames are kept as text, with the identifier in decimal and
// the data in hex, under the same lock and condition variable.
struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    // Turns the data into text during the call, so the caller's buffer is not referred to
    // afterwards.
    static void handler(bool extended, uint32_t identifier, const uint8_t *data, int length, void *context) {
        auto *self = static_cast<Frames *>(context);
        std::lock_guard guard(self->lock);
        self->seen.push_back(std::string(extended ? "ext " : "std ") + std::to_string(identifier) + " " +
                             hex(Bytes(data, data + length)));
        self->changed.notify_all();
    }
    bool wait_count(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 3s, [&] { return seen.size() >= count; });
    }
};

using CanTest = BoardRoot;

TEST_F(CanTest, FramesBothWays) {
    start_board();
    Frames frames;
    ASSERT_TRUE(hal_can_init(1, 125000, Frames::handler, &frames));
    // Type byte 00 is a standard frame with a two-byte identifier, 0x0123 = 291. Type 02 below is
    // an extended one with four bytes, 0x12345678 = 305419896. A length byte and the data follow.
    coproc1.write({0xFF, 0x00, 0x00, 0x01, 0x23, 0x02, 0xBE, 0xEF});
    coproc1.write({0xFF, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78, 0x01, 0x42});
    ASSERT_TRUE(frames.wait_count(2));
    EXPECT_EQ(frames.seen, (std::vector<std::string>{"std 291 BE EF", "ext 305419896 42"}));

    const uint8_t data[] = {9, 8, 7};
    EXPECT_TRUE(hal_can_send_message(1, true, 0x1ABCDEF0, data, 3));
    // Eleven bytes: two sync, one type, four identifier, one length and three data bytes. The
    // empty standard frame below needs only 2 + 1 + 2 + 1 = 6.
    EXPECT_EQ(hex(coproc1.read(11)), "FF 00 02 1A BC DE F0 03 09 08 07");
    EXPECT_TRUE(hal_can_send_message(1, false, 0x123, data, 0));
    EXPECT_EQ(hex(coproc1.read(6)), "FF 00 00 01 23 00");

    // Once deinit has returned, the frame written next must not reach the handler, so the count
    // stays at 2 after the wait.
    ASSERT_TRUE(hal_can_deinit(1));
    coproc1.write({0xFF, 0x00, 0x00, 0x01, 0x23, 0x01, 0x01});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.seen.size(), 2u);
}

TEST_F(CanTest, RefusesBadPortsAndLengths) {
    start_board();
    // Nine bytes long, so that even the refused length of 9 stays within the array.
    const uint8_t data[9] = {};
    LogTail log;
    EXPECT_FALSE(hal_can_send_message(1, false, 1, data, 9));
    EXPECT_FALSE(hal_can_send_message(2, false, 1, data, 1));
    EXPECT_FALSE(hal_can_init(2, 125000, Frames::handler, nullptr));
    EXPECT_FALSE(hal_can_deinit(3));
    // A refused call must not leave part of a message on the line.
    EXPECT_TRUE(coproc1.read_quiet().empty());
    EXPECT_TRUE(log.contains("CAN data length must be in [0 - 8] not 9\n")) << log.since();
    EXPECT_TRUE(log.contains("CAN-port 2 is not supported on this hardware\n"));
    EXPECT_TRUE(log.contains("CAN-port 3 is not supported on this hardware\n"));
    // A null handler only clears the receive path.
    EXPECT_TRUE(hal_can_init(1, 125000, nullptr, nullptr));
}

using BoardStartTest = BoardRoot;

// Takes away one coprocessor line at a time and calls orvhw002_start directly, because the start
// is expected to fail. The message has to name the line that is missing.
TEST_F(BoardStartTest, MissingCoprocessorLinesFailTheStart) {
    struct Case {
        const char *remove;
        const char *message;
    };
    const Case cases[] = {
        {"dev/ttyS0", "[ERROR][HAL_ORVHW002] Cannot port to first coprocessor\n"},
        {"dev/ttyS1", "[ERROR][HAL_ORVHW002] Cannot port to second coprocessor\n"},
    };
    for (const Case &c : cases) {
        std::filesystem::rename(path(c.remove), path("dev/away"));
        LogTail log;
        hal_board_ops table{};
        EXPECT_FALSE(orvhw002_start(&table));
        EXPECT_TRUE(log.contains(c.message)) << log.since();
        // A failed start must not hand out slots: the table stays as it was, so no caller can
        // reach a driver that is not running.
        EXPECT_EQ(table.set_output_state, nullptr);
        // Put back before the next round, so that each case lacks only its own line.
        std::filesystem::rename(path("dev/away"), path(c.remove));
    }
    started = true;
}

} // namespace
} // namespace board_test
