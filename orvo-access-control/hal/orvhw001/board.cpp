// Board orvhw001: outputs through the set and clear registers (no
// read-modify-write of the output value, so concurrent writers never race),
// pulses on the timer library's one-shot timers, inputs from the input
// register, and serial port 1 on the USB adapter.
#include "orvhw001.h"

#include "gpio_window.h"

#include "hal/board_support.h"
#include "hal/serial_ports.h"

#include <libkvr-schedule/timer.h>
#include <libtul/log.h>

#include <memory>

namespace orvhw001 {

namespace {

constexpr const char *kTag = "HAL_ORVHW001";
constexpr int kLines[6] = {0, 21, 14, 1, 8, 16}; // I/O 1-6 to GPIO line

constexpr hal_serial::SerialLayout kSerialLayout{
    kTag,
    {"/dev/ttyUSB0", nullptr},
    nullptr, // the USB adapter switches direction by itself
    "Bad baud rate: %d\n",
    "Error opening serial port '%s'\n",
    "Could not start reader thread for serial port %d\n",
    "Error reading serial port (%d): %s\n",
    "Error reading serial port, got EOF (%d): %s\n",
    "Serial port %d not initialized\n",
};

struct Pulse {
    int io = 0;
    bool level = false;
    kvrsch_timer timer{};
    bool timer_ready = false;
};

struct Board {
    std::unique_ptr<GpioWindow> window;
    Pulse pulses[6];
    hal_serial::SerialPorts serial{kSerialLayout};
};

std::unique_ptr<Board> board;

bool valid(int io) {
    if (io >= 1 && io <= 6)
        return true;
    tul_log_warning(kTag, "I/O %d not a valid output\n", io);
    return false;
}

void set_output_state(int io, bool state) {
    if (!valid(io))
        return;
    board->window->write32(state ? kSet : kClear, 1u << kLines[io - 1]);
}

void pulse_phase(int phase, void *user_data) {
    const Pulse *pulse = static_cast<const Pulse *>(user_data);
    set_output_state(pulse->io, phase == KVRSCH_TIMER_STARTED ? pulse->level : !pulse->level);
}

void set_output_pulse(int io, bool level, int duration_ms) {
    if (!valid(io))
        return;
    Pulse &pulse = board->pulses[io - 1];
    pulse.io = io;
    pulse.level = level;
    // The duration goes into the timer itself: the update call would keep
    // the previous pulse's duration for a timer that is not running.
    pulse.timer.timeout = duration_ms > 0 ? static_cast<uint64_t>(duration_ms) : 0;
    if (!timer_start(&pulse.timer))
        tul_log_error(kTag, "Error starting GPIO %d timer\n", io);
}

bool get_input_state(int io) {
    if (io < 1 || io > 6)
        return false;
    return (board->window->read32(kInput) >> kLines[io - 1]) & 1u;
}

bool no_handler(hal_change_handler, void *, void *, void *) { return false; }

bool serial_init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context) {
    return board->serial.init(port, baud, rs485, mode, handler, context);
}
bool serial_deinit(int port) { return board->serial.deinit(port); }
bool serial_send_message(int port, const uint8_t *bytes, int length) {
    return board->serial.send(port, bytes, length);
}

hal_board_ops table() {
    hal_board_ops ops{};
    ops.set_output_state = set_output_state;
    ops.set_output_pulse = set_output_pulse;
    ops.register_output_change_handler = no_handler;
    ops.get_input_state = get_input_state;
    ops.register_input_change_handler = no_handler;
    ops.serial_init = serial_init;
    ops.serial_deinit = serial_deinit;
    ops.serial_send_message = serial_send_message;
    return ops;
}

} // namespace

} // namespace orvhw001

bool orvhw001_start_with(hal_board_ops *ops, std::unique_ptr<orvhw001::GpioWindow> window) {
    using namespace orvhw001;
    orvhw001_stop();
    board = std::make_unique<Board>();
    board->window = std::move(window);
    for (int io = 1; io <= 6; ++io) {
        const uint32_t bit = 1u << kLines[io - 1];
        board->window->write32(kOutputEnable, board->window->read32(kOutputEnable) | bit);
        Pulse &pulse = board->pulses[io - 1];
        pulse.io = io;
        if (!timer_init(&pulse.timer, "otimer", 0, pulse_phase, &pulse)) {
            tul_log_error(kTag, "GPIO %d timer error\n", io);
            return false;
        }
        pulse.timer_ready = true;
    }
    *ops = table();
    return true;
}

bool orvhw001_start(hal_board_ops *ops) {
    auto window = std::make_unique<orvhw001::MappedWindow>();
    if (!window->open(hal_board_path("/dev/mem")))
        return false;
    return orvhw001_start_with(ops, std::move(window));
}

void orvhw001_stop() {
    using namespace orvhw001;
    if (!board)
        return;
    board->serial.stop();
    for (Pulse &pulse : board->pulses)
        if (pulse.timer_ready)
            timer_remove(&pulse.timer);
    board.reset();
}
