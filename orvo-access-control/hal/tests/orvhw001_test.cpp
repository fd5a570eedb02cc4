// Board orvhw001 over the simulated GPIO window: which register each call
// writes, pulses on the timer library, inputs, the empty slots, and serial
// port 1 over a pseudo-terminal at the board root's /dev/ttyUSB0.
#include "pty_board.h"

#include "hal/hal.h"
#include "hal/orvhw001/gpio_window.h"
#include "hal/orvhw001/orvhw001.h"

#include <libkvr-schedule/timer.h>

#include <gtest/gtest.h>

#include <memory>

namespace board_test {
namespace {

using orvhw001::SimulatedWindow;

constexpr uint32_t kAllLines = (1u << 0) | (1u << 21) | (1u << 14) | (1u << 1) | (1u << 8) | (1u << 16);

class Orvhw001Test : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        ASSERT_TRUE(timer_loop_start());
        auto owned = std::make_unique<SimulatedWindow>();
        window = owned.get();
        ASSERT_TRUE(orvhw001_start_with(&ops, std::move(owned)));
        hal_set_board("0a1b2c3dorvhw001", ops);
    }
    void TearDown() override {
        orvhw001_stop();
        timer_loop_stop();
        BoardRoot::TearDown();
    }
    bool line(int gpio) const { return (window->latch() >> gpio) & 1u; }
    // Waits up to the deadline for the line to reach the level.
    bool wait_line(int gpio, bool level, std::chrono::milliseconds deadline) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (line(gpio) == level)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return line(gpio) == level;
    }

    SimulatedWindow *window = nullptr;
};

TEST_F(Orvhw001Test, OutputsGoThroughTheSetAndClearRegisters) {
    // Start-up made the six lines outputs, one read-OR-write each.
    EXPECT_EQ(window->read32(orvhw001::kOutputEnable), kAllLines);
    EXPECT_EQ(window->writes(orvhw001::kOutputEnable), 6u);
    const struct {
        int io;
        int gpio;
    } lines[] = {{1, 0}, {2, 21}, {3, 14}, {4, 1}, {5, 8}, {6, 16}};
    for (const auto &l : lines) {
        hal_set_output_state(l.io, true);
        EXPECT_TRUE(line(l.gpio)) << "I/O " << l.io;
        EXPECT_TRUE(hal_get_input_state(l.io)) << "I/O " << l.io;
    }
    EXPECT_EQ(window->latch(), kAllLines);
    EXPECT_EQ(window->writes(orvhw001::kSet), 6u);
    hal_set_output_state(3, false);
    EXPECT_EQ(window->latch(), kAllLines & ~(1u << 14));
    EXPECT_EQ(window->writes(orvhw001::kClear), 1u);

    // Outside 1-6: the warning, and no register is touched.
    for (int io : {0, 7, -1}) {
        LogTail log;
        hal_set_output_state(io, true);
        EXPECT_TRUE(log.contains("[WARN ][HAL_ORVHW001] I/O " + std::to_string(io) + " not a valid output\n"))
            << log.since();
        EXPECT_FALSE(hal_get_input_state(io));
    }
    EXPECT_EQ(window->writes(orvhw001::kSet), 6u);
    EXPECT_EQ(window->writes(orvhw001::kClear), 1u);
}

TEST_F(Orvhw001Test, InputsReadTheLineLevel) {
    // A line made an input reads what is applied to it.
    window->write32(orvhw001::kOutputEnable, kAllLines & ~(1u << 1));
    window->apply_input(1, true);
    EXPECT_TRUE(hal_get_input_state(4));
    window->apply_input(1, false);
    EXPECT_FALSE(hal_get_input_state(4));
}

TEST_F(Orvhw001Test, APulseDrivesTheLevelAtOnceAndTheOppositeAtItsEnd) {
    const auto start = std::chrono::steady_clock::now();
    hal_set_output_pulse(2, true, 500);
    EXPECT_TRUE(line(21));
    std::this_thread::sleep_for(200ms);
    if (std::chrono::steady_clock::now() - start < 400ms) {
        EXPECT_TRUE(line(21)) << "the pulse ended early";
    }
    EXPECT_TRUE(wait_line(21, false, 3s));

    // An inverted pulse: low at once, high at its end.
    hal_set_output_pulse(5, false, 100);
    EXPECT_FALSE(line(8));
    EXPECT_TRUE(wait_line(8, true, 3s));
}

TEST_F(Orvhw001Test, ANewPulseTakesItsOwnDuration) {
    // A short pulse, then a long one on the same I/O: the long one must not
    // end after the short one's duration.
    hal_set_output_pulse(1, true, 50);
    ASSERT_TRUE(wait_line(0, false, 3s));
    const auto start = std::chrono::steady_clock::now();
    hal_set_output_pulse(1, true, 2000);
    std::this_thread::sleep_for(600ms);
    if (std::chrono::steady_clock::now() - start < 1500ms) {
        EXPECT_TRUE(line(0)) << "the second pulse kept the first one's duration";
    }
    // A long pulse replaced by a short one ends after the short one.
    hal_set_output_pulse(1, true, 100);
    EXPECT_TRUE(wait_line(0, false, 1200ms));
}

TEST_F(Orvhw001Test, SlotsThisBoardLacksAreNotSupported) {
    const struct {
        const char *slot;
        std::function<bool()> call;
    } cases[] = {
        {"get_output_state", [] { return hal_get_output_state(1); }},
        {"can_init", [] { return hal_can_init(1, 125000, nullptr, nullptr); }},
        {"access_reader_init", [] { return hal_access_reader_init(HAL_READER_PROXIMITY, 1, nullptr, nullptr); }},
        {"start_test_mode", [] { return hal_start_test_mode(); }},
        {"nimbra_is_connected", [] { return hal_nimbra_is_connected(); }},
    };
    for (const auto &c : cases) {
        LogTail log;
        EXPECT_FALSE(c.call()) << c.slot;
        EXPECT_TRUE(log.contains(std::string("[ERROR][HAL] ") + c.slot + " not supported\n")) << log.since();
    }
    EXPECT_FALSE(hal_register_output_change_handler(nullptr, nullptr, nullptr, nullptr));
    json_object *state = json_object_new_object();
    EXPECT_FALSE(hal_get_panel_state(state));
    json_object_put(state);
}

struct Received {
    std::mutex lock;
    std::string bytes;
};

void on_byte(uint8_t byte, void *context) {
    auto *received = static_cast<Received *>(context);
    std::lock_guard guard(received->lock);
    received->bytes += static_cast<char>(byte);
}

TEST_F(Orvhw001Test, SerialPortOneOnTheUsbAdapter) {
    {
        LogTail log;
        EXPECT_FALSE(hal_serial_init(2, 9600, 0, 0, nullptr, nullptr));
        EXPECT_TRUE(log.contains("[ERROR][HAL_ORVHW001] Unknown serial port: 2\n")) << log.since();
        EXPECT_FALSE(hal_serial_send_message(1, reinterpret_cast<const uint8_t *>("x"), 1));
        EXPECT_TRUE(log.contains("[ERROR][HAL_ORVHW001] Serial port 1 not initialized\n")) << log.since();
        EXPECT_FALSE(hal_serial_init(1, 12345, 0, 0, nullptr, nullptr));
        EXPECT_TRUE(log.contains("Bad baud rate: 12345\n")) << log.since();
    }
    Received received;
    ASSERT_TRUE(hal_serial_init(1, 9600, 1, 0, on_byte, &received));
    serial2.write(bytes_of("ping"));
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard guard(received.lock);
            if (received.bytes == "ping")
                break;
        }
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard guard(received.lock);
        EXPECT_EQ(received.bytes, "ping");
    }
    ASSERT_TRUE(hal_serial_send_message(1, reinterpret_cast<const uint8_t *>("pong"), 4));
    EXPECT_EQ(hex(serial2.read(4)), hex(bytes_of("pong")));

    // The far end goes away: the receiver ends on its own, says why, and
    // the deinit that follows does not wait for a thread that is gone.
    LogTail log;
    serial2.close_master();
    EXPECT_TRUE(log.wait_for("[ERROR][HAL_ORVHW001] Error reading serial port", 3s)) << log.since();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hal_serial_deinit(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace board_test
