// The user serial ports over pseudo-terminals, the RS-485 direction line,
// and the loopback self-tests.
#include "pty_board.h"

#include "hal/board_support.h"
#include "hal/hal.h"

#include <libtul/handles.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace board_test {
namespace {

// Collects the bytes of one port. The port holds a plain pointer to it as context, so it must
// outlive the port's receiver.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    Bytes bytes;

    static void handler(uint8_t byte, void *context) {
        auto *self = static_cast<Received *>(context);
        std::lock_guard guard(self->lock);
        self->bytes.push_back(byte);
        self->changed.notify_all();
    }
    // After 3 s it returns whatever has arrived, so a missing byte shows up as a failed comparison
    // and not as a hang.
    Bytes wait_count(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 3s, [&] { return bytes.size() >= count; });
        return bytes;
    }
};

using SerialPortTest = BoardRoot;

TEST_F(SerialPortTest, SendAndReceiveOnBothPorts) {
    start_board();
    const std::pair<int, Pty *> ports[] = {{1, &serial1}, {2, &serial2}};
    for (const auto &[port, pty] : ports) {
        Received received;
        ASSERT_TRUE(hal_serial_init(port, 9600, 0, 0, Received::handler, &received)) << port;
        pty->write(bytes_of("hello"));
        EXPECT_EQ(received.wait_count(5), bytes_of("hello")) << port;
        // Values that a terminal in cooked mode or a seven-bit line could change: null, bytes with
        // the high bit set, newline and carriage return.
        const Bytes out{0x00, 0x7F, 0x80, 0xFF, '\n', '\r'};
        ASSERT_TRUE(hal_serial_send_message(port, out.data(), static_cast<int>(out.size())));
        // Raw line: bytes go out untranslated.
        EXPECT_EQ(hex(pty->read(out.size())), hex(out)) << port;
        // Also ends the use of received, which goes out of scope at the end of this round.
        ASSERT_TRUE(hal_serial_deinit(port));
        // Closed: nothing is sent any more.
        EXPECT_FALSE(hal_serial_send_message(port, out.data(), 1));
    }
    // The direction line was not touched without direction control.
    EXPECT_EQ(read_text("sys/devices/platform/leds/leds/rs485dir/brightness"), "000");
}

TEST_F(SerialPortTest, WriteOnlyPortAndRefusals) {
    start_board();
    // A null handler is accepted: the port opens for sending alone.
    ASSERT_TRUE(hal_serial_init(2, 115200, 0, 0, nullptr, nullptr));
    const Bytes out = bytes_of("abc");
    ASSERT_TRUE(hal_serial_send_message(2, out.data(), 3));
    EXPECT_EQ(serial2.read(3), out);
    ASSERT_TRUE(hal_serial_deinit(2));

    struct Case {
        int port;
        int baud;
        int mode;
        const char *message;
    };
    const Case cases[] = {
        {3, 9600, 0, "Unknown serial port: 3\n"},
        {1, 12345, 0, "Got incompatible baud rate: 12345\n"},
        {1, 9600, 1, "Unknown serial port mode\n"},
    };
    for (const Case &c : cases) {
        // A fresh mark for each case, so the message must come from this very call.
        LogTail log;
        // The mode is the fourth argument. The third, zero here, is the one the RS-485 tests set
        // to 1 to get direction control.
        EXPECT_FALSE(hal_serial_init(c.port, c.baud, 0, c.mode, nullptr, nullptr)) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.since();
    }
    LogTail log;
    // Both attempts to open port 1 above were refused, so it must still count as closed.
    EXPECT_FALSE(hal_serial_send_message(1, out.data(), 3));
    EXPECT_TRUE(log.contains("Serial port 1 is not yet initialized\n")) << log.since();
}

TEST_F(SerialPortTest, OpenFailureIsReported) {
    // The board still starts without the device node; the error appears only when the port is
    // opened.
    std::filesystem::remove(path("dev/ttyUSB0"));
    start_board();
    LogTail log;
    EXPECT_FALSE(hal_serial_init(2, 9600, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Could not open serial port '" + path("dev/ttyUSB0") + "'\n")) << log.since();
}

// The direction file replaced by a named pipe shows every write in order.
TEST_F(SerialPortTest, Rs485DirectionAroundASend) {
    const std::string direction = path("sys/devices/platform/leds/leds/rs485dir/brightness");
    std::filesystem::remove(direction);
    ASSERT_EQ(mkfifo(direction.c_str(), 0600), 0);
    // With O_NONBLOCK the open returns although no writer exists yet. The reader has to be there
    // before the driver opens the pipe for writing, because such an open would otherwise block or
    // fail.
    const int reader = ::open(direction.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto drain = [&] {
        std::string seen;
        char buffer[64];
        for (;;) {
            pollfd waiting{reader, POLLIN, 0};
            // Ends after 200 ms of silence. When the last writer has closed the pipe, poll reports
            // that at once and the read of zero bytes below ends the loop instead.
            if (::poll(&waiting, 1, 200) <= 0)
                return seen;
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0)
                return seen;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    };
    start_board();
    ASSERT_TRUE(hal_serial_init(1, 19200, 1, 0, nullptr, nullptr));
    // Opening the port with direction control already switches the line off.
    EXPECT_EQ(drain(), "000");
    const Bytes out = bytes_of("RS485 frame");
    ASSERT_TRUE(hal_serial_send_message(1, out.data(), static_cast<int>(out.size())));
    // Two writes seen back to back: "255" switches the driver on for the send, "000" switches it
    // off afterwards.
    EXPECT_EQ(drain(), "255000");
    EXPECT_EQ(serial1.read(out.size()), out);
    ::close(reader);
}

TEST_F(SerialPortTest, Rs485DirectionFileEndsOff) {
    start_board();
    // Replaces the "000" from SetUp, so that the value found after the send can only have been
    // written by the driver.
    write_file("sys/devices/platform/leds/leds/rs485dir/brightness", bytes_of("xxx"));
    ASSERT_TRUE(hal_serial_init(1, 19200, 1, 0, nullptr, nullptr));
    const Bytes out = bytes_of("x");
    ASSERT_TRUE(hal_serial_send_message(1, out.data(), 1));
    EXPECT_EQ(read_text("sys/devices/platform/leds/leds/rs485dir/brightness"), "000");

    // Without the direction line the send reports failure.
    std::filesystem::remove_all(path("sys"));
    LogTail log;
    // The port is still open here; only the direction file is gone, so the failure comes from
    // switching the line.
    EXPECT_FALSE(hal_serial_send_message(1, out.data(), 1));
    EXPECT_TRUE(log.contains("Could not enable RS485 driver for serial port 1\n")) << log.since();
    EXPECT_TRUE(log.contains("Could not open output " + path("sys/devices/platform/leds/leds/rs485dir/brightness")));
}

// A receiver that ends on a read error leaves the port closed and lets the
// next deinit return at once.
TEST_F(SerialPortTest, ReceiverEndingOnErrorDoesNotHangDeinit) {
    start_board();
    Received received;
    ASSERT_TRUE(hal_serial_init(2, 9600, 0, 0, Received::handler, &received));
    LogTail log;
    // Closing the master hangs up the line, which ends the receiver's read on the slave side.
    serial2.close_master();
    ::close(serial2.slave);
    // Keeps the destructor from closing the number again after it may have been reused.
    serial2.slave = -1;
    // Makes sure the receiver has already ended before deinit is called, which is the order this
    // test is about.
    ASSERT_TRUE(log.wait_for("Could not read from serial port")) << log.since();
    // On a thread of its own, so that a hang fails the test instead of
    // stalling it.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> deinit = done->get_future();
    // The detached thread shares ownership of the promise, so a deinit that returns late can still
    // set it after the test has gone.
    std::thread([done] { done->set_value(hal_serial_deinit(2)); }).detach();
    ASSERT_EQ(deinit.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(deinit.get());
    const Bytes out = bytes_of("x");
    EXPECT_FALSE(hal_serial_send_message(2, out.data(), 1));
    EXPECT_TRUE(log.contains("Serial port 2 is not yet initialized\n"));
}

TEST_F(SerialPortTest, InitAgainReplacesTheReceiver) {
    start_board();
    Received first, second;
    ASSERT_TRUE(hal_serial_init(1, 9600, 0, 0, Received::handler, &first));
    // There is no deinit in between: the second call itself has to retire the first receiver and
    // its context.
    ASSERT_TRUE(hal_serial_init(1, 9600, 0, 0, Received::handler, &second));
    serial1.write(bytes_of("z"));
    EXPECT_EQ(second.wait_count(1), bytes_of("z"));
    EXPECT_TRUE(first.bytes.empty());
    ASSERT_TRUE(hal_serial_deinit(1));
}

TEST(BaudRates, KnownAndUnknown) {
    const std::pair<int, speed_t> known[] = {{0, B0},         {50, B50},         {9600, B9600},
                                             {19200, B19200}, {115200, B115200}, {460800, B460800}};
    for (const auto &[baud, code] : known) {
        speed_t speed = B0;
        EXPECT_TRUE(hal_baudrate_to_speed(baud, &speed)) << baud;
        EXPECT_EQ(speed, code) << baud;
    }
    // An unknown rate returns false but still fills in a usable speed. Starting from B0 shows that
    // the fallback was really written.
    for (int baud : {-1, 14400, 921600}) {
        LogTail log;
        speed_t speed = B0;
        EXPECT_FALSE(hal_baudrate_to_speed(baud, &speed));
        EXPECT_EQ(speed, static_cast<speed_t>(B115200));
        EXPECT_TRUE(log.contains("Baudrate " + std::to_string(baud) + " unknown, fallback to 115200\n"));
    }
}

using SelfTest = BoardRoot;

TEST_F(SelfTest, SerialLoopback) {
    start_board();
    {
        Echo plug(serial1);
        EXPECT_TRUE(hal_test_serial_port(1));
    }
    {
        // Only the first 20 of the 34 bytes come back, which is why the received text in the
        // message stops at "serial po".
        Echo short_plug(serial1, 20);
        LogTail log;
        EXPECT_FALSE(hal_test_serial_port(1));
        EXPECT_TRUE(log.contains("The sent data (Orvo PX301 serial port test string) and received data (Orvo PX301 "
                                 "serial po) are not equal, serial port 1 test failed\n"))
            << log.since();
    }
    // Nothing answers: fail, and the port is closed afterwards.
    EXPECT_FALSE(hal_test_serial_port(1));
    const Bytes out = bytes_of("x");
    EXPECT_FALSE(hal_serial_send_message(1, out.data(), 1));
}

TEST_F(SelfTest, SerialLoopbackExtraBytesAreLoggedOnly) {
    start_board();
    Echo plug(serial1);
    // An extra byte arriving during the capture window.
    std::thread extra([&] {
        // The delay lets the echo of the 34-byte test string come first. It fills indexes 0 to 33,
        // so the extra byte meets index 34, which is logged without failing the test.
        std::this_thread::sleep_for(120ms);
        serial1.write(bytes_of("!"));
    });
    LogTail log;
    EXPECT_TRUE(hal_test_serial_port(1));
    extra.join();
    EXPECT_TRUE(log.contains("Serial test buffer index (34) is out of range\n")) << log.since();
}

TEST_F(SelfTest, CanLoopback) {
    start_board();
    {
        // The outgoing standard frame has the form of an incoming one.
        Echo plug(coproc1);
        EXPECT_TRUE(hal_test_can_port(1));
    }
    // A board that loops back only 7 of the 8 bytes.
    std::thread seven([&] {
        // 14 bytes are a header of six and eight data bytes. The reply below uses the same layout
        // with 0x07 as its sixth byte and seven data bytes after it.
        const Bytes sent = coproc1.read(14);
        if (sent.size() == 14)
            coproc1.write({0xFF, 0x00, 0x00, 0x00, 0x7B, 0x07, 1, 2, 3, 4, 5, 6, 7});
    });
    LogTail log;
    EXPECT_FALSE(hal_test_can_port(1));
    seven.join();
    EXPECT_TRUE(log.contains("The length of the received CAN-bus message (7) is not equal to the length of the "
                             "test data (8)\n"))
        << log.since();

    std::thread wrong([&] {
        // This reply has the full length of 8 and so passes the length check; its last byte is 9,
        // which leaves the comparison of the contents to fail.
        if (coproc1.read(14).size() == 14)
            coproc1.write({0xFF, 0x00, 0x00, 0x00, 0x7B, 0x08, 1, 2, 3, 4, 5, 6, 7, 9});
    });
    EXPECT_FALSE(hal_test_can_port(1));
    wrong.join();
    EXPECT_TRUE(log.contains("The sent data and received data are not equal, CAN-bus port 1 test failed\n"));
}

TEST_F(SelfTest, ComPortsAndTestResult) {
    start_board();
    {
        // Both plugs are needed at the same time, since the one call tests the serial port and the
        // CAN port.
        Echo serial_plug(serial1);
        Echo can_plug(coproc1);
        EXPECT_TRUE(hal_test_com_ports());
    }
    tul::JsonPtr result(json_object_new_object());
    hal_get_test_result(result.get());
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(result.get(), "serial")));
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(result.get(), "can")));

    // The CAN test runs even when the serial test fails.
    {
        Echo can_plug(coproc1);
        // Without a serial plug the overall result is false, while the stored results below still
        // tell the two tests apart.
        EXPECT_FALSE(hal_test_com_ports());
    }
    // A new object, so that values from the first run can't satisfy the checks.
    result.reset(json_object_new_object());
    hal_get_test_result(result.get());
    EXPECT_FALSE(json_object_get_boolean(json_object_object_get(result.get(), "serial")));
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(result.get(), "can")));
}

using TestModeTest = BoardRoot;

TEST_F(TestModeTest, ReaderCodesGoToTheTestRecords) {
    start_board();
    hal_set_output_state(2, true);
    coproc1.write({0xFF, 0x00, 0x11, 0x04, 0xFF});
    // Waits until the output change and the input frame have been handled, so that both states are
    // settled before the result is read.
    ASSERT_TRUE(HookRecorder::instance().wait_count(3));

    ASSERT_TRUE(hal_start_test_mode());
    LogTail log;
    // Whole seconds taken before the write; with the time read at the check they bracket
    // receive_time, and equality is allowed at both ends.
    const int64_t before = time(nullptr);
    // The K2 keys arrive one at a time and are joined until E ends the entry, giving "42". The
    // other two codes come whole in one message each.
    coproc2.write(bytes_of("P1:ABC\nW2:1A:12AB34\nK2:4K2:2K2:E"));
    // The keypad code is sent last, so once it is logged the other two can be checked without
    // waiting.
    ASSERT_TRUE(log.wait_for("Received code '42' from reader of type 1 on port 2\n")) << log.since();
    EXPECT_TRUE(log.contains("Received code 'ABC' from reader of type 2 on port 1\n"));
    EXPECT_TRUE(log.contains("Received code '12AB34' from reader of type 3 on port 2\n"));

    tul::JsonPtr result(json_object_new_object());
    hal_get_test_result(result.get());
    // The plain form has no spaces, which the exact substrings below rely on. Position n in the
    // arrays is number n + 1: output 2, switched on above, is the second entry.
    const std::string text = json_object_to_json_string_ext(result.get(), JSON_C_TO_STRING_PLAIN);
    EXPECT_NE(text.find("\"inputs\":[false,false,false,true]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"outputs\":[false,true,false,false]"), std::string::npos) << text;
    json_object *readers = json_object_object_get(result.get(), "readers");
    ASSERT_EQ(json_object_array_length(readers), 6u);
    struct Expect {
        int type;
        int port;
        const char *code; // null: never received
    };
    // One record for each pair of type and port, ordered by type and then by port. A pair that
    // received nothing reports time -1 and an empty code.
    const Expect expected[] = {{1, 1, nullptr}, {1, 2, "42"},     {2, 1, "ABC"},
                               {2, 2, nullptr}, {3, 1, nullptr}, {3, 2, "12AB34"}};
    for (std::size_t i = 0; i < 6; ++i) {
        json_object *r = json_object_array_get_idx(readers, i);
        EXPECT_EQ(json_object_get_int(json_object_object_get(r, "reader_type")), expected[i].type) << i;
        EXPECT_EQ(json_object_get_int(json_object_object_get(r, "port")), expected[i].port) << i;
        const int64_t when = json_object_get_int64(json_object_object_get(r, "receive_time"));
        const char *code = json_object_get_string(json_object_object_get(r, "code"));
        if (expected[i].code == nullptr) {
            EXPECT_EQ(when, -1) << i;
            EXPECT_STREQ(code, "") << i;
        } else {
            EXPECT_GE(when, before) << i;
            EXPECT_LE(when, time(nullptr)) << i;
            EXPECT_STREQ(code, expected[i].code) << i;
        }
    }

    ASSERT_TRUE(hal_stop_test_mode());
    // A new mark, because the log already holds "Received code" lines from the first part.
    LogTail after;
    coproc2.write(bytes_of("P2:LATE\n"));
    // The absence of a line can't be waited for, so the driver gets a fixed time in which it could
    // have logged the code.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(after.contains("Received code")) << after.since();
}

} // namespace
} // namespace board_test
