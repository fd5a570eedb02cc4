// The driver of board model "orvhw002": opens its coprocessor lines,
// starts its threads and fills the board table.
#include "orvhw002.h"

#include "can_port.h"
#include "coproc1_parser.h"
#include "coproc2_parser.h"
#include "coproc_link.h"
#include "frames.h"
#include "front_panel.h"
#include "outputs.h"
#include "reader_ports.h"
#include "board_paths.h"
#include "hal/serial_ports.h"

#include "hal/board_support.h"

#include <libtul/log.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace orvhw002 {

namespace {

constexpr hal_serial::SerialLayout kSerialLayout{
    "HAL_ORVHW002",
    {"/dev/ttyS2", "/dev/ttyUSB0"},
    kRs485Direction,
    "Got incompatible baud rate: %d\n",
    "Could not open serial port '%s'\n",
    "Could not start serial reader thread for serial port %d\n",
    "Could not read from serial port (%d): %s\n",
    "Could not read from serial port, got EOF (%d): %s\n",
    "Serial port %d is not yet initialized\n",
};

// Off in the driver's own tests, whose line reads must not meet LED frames.
bool front_panel_enabled = true;

constexpr const char *kTag = "HAL_ORVHW002";

// The fields are positional. The two read messages serve as format strings for an errno value and
// its text, so they must keep %d followed by %s; the other messages are printed as they stand.
constexpr LinkNames kCoproc1{
    "/dev/ttyS0",
    "Cannot port to first coprocessor\n",
    "Could not construct FiFo buffer for the first coprocessor\n",
    "Could not start reader thread for coprocessor 1\n",
    "Could not start writer thread for coprocessor 1\n",
    "Could not read from first coprocessor (%d): %s\n",
    "Could not read from first coprocessor, got EOF (%d): %s\n",
    "Could not write to coproc 1\n",
    "Closed coproc 1 serial port\n",
};

// The null last entry means that the writer thread of this link ends without logging a closing
// message.
constexpr LinkNames kCoproc2{
    "/dev/ttyS1",
    "Cannot port to second coprocessor\n",
    "Could not construct FiFo buffer for the second coprocessor\n",
    "Could not start reader thread for coprocessor 2\n",
    "Could not start writer thread for coprocessor 2\n",
    "Could not read from second coprocessor (%d): %s\n",
    "Could not read from second coprocessor, got EOF (%d): %s\n",
    "Could not write to coprocessor 2\n",
    nullptr,
};

// Wall-clock seconds, used to stamp keys. Badges get steady_ms instead, so the two stamps differ
// in both unit and origin and cannot be compared.
int64_t wall_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A frame of feedback takes about a millisecond on the line; this is far
// beyond any normal wait for the writer thread.
constexpr std::chrono::milliseconds kFeedbackDeadline{50};

// Monotonic, so setting the system clock does not shift the time between two badges.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Board final : public Coproc1Sink, public Coproc2Sink {
  public:
    // The lambda only captures the Board here; coproc1 is constructed before outputs and outlives
    // it, so the reference stays good for as long as outputs exists.
    Board() : outputs([this](const uint8_t *bytes, std::size_t length) { coproc1.send(bytes, length); }) {}
    ~Board() override { stop(); }

    bool start();
    void stop();

    // What the first coprocessor reports.
    void can_frame(bool extended, uint32_t identifier, const uint8_t *data, int length) override {
        can.push(extended, identifier, data, length);
    }
    void input_change(int input, bool active) override;
    void input_status(uint8_t bitmap) override;

    // What the second coprocessor reports.
    void key(int port, char key) override { readers.key(port, key, wall_s()); }
    void badge(int port, std::string_view text) override {
        readers.badge(HAL_READER_PROXIMITY, port, 0, text, steady_ms());
    }
    void wiegand(int port, int bits, std::string_view text) override {
        readers.badge(HAL_READER_WIEGAND, port, bits, text, steady_ms());
    }

    bool get_input(int input) const { return input >= 1 && input <= 4 && inputs[input - 1].load(); }
    bool signal_access(int type, int port, bool granted) {
        // The feedback goes out on the second line and the door's command on
        // the first: the person hears the answer before the door moves only
        // when the feedback is on its line before the caller goes on.
        const std::string text = signal_access_text(type, port, granted);
        return coproc2.send_written(reinterpret_cast<const uint8_t *>(text.data()), text.size(), kFeedbackDeadline);
    }
    bool send_can(int port, bool extended, uint32_t identifier, const uint8_t *data, int length);

    bool start_test_mode();
    bool stop_test_mode();
    void get_test_result(json_object *result);
    bool test_com_ports();

    CoprocLink coproc1{kCoproc1};
    CoprocLink coproc2{kCoproc2};
    Coproc1Parser parser1{*this};
    Coproc2Parser parser2{*this};
    Outputs outputs;
    hal_serial::SerialPorts serial{kSerialLayout};
    CanPort can;
    ReaderPorts readers;
    FrontPanel panel;

  private:
    void report_input(int input, bool state);

    // Atomic because the receiver thread writes them while callers of the table read them from
    // other threads.
    std::atomic<bool> inputs[6] = {};
    // The last bitmap seen, one entry per signal. It starts at zero, so the first bitmap reports
    // just the signals that are set.
    uint8_t shadow[6] = {}; // receiver thread only
    // Ordered by reader type, then port: type 2 port 2 sits at (2 - 1) * 2 + (2 - 1) = 3.
    hal_reader_test tests[6];
    std::atomic<bool> serial_result{false};
    std::atomic<bool> can_result{false};
};

// Runs on the receiver thread of the first coprocessor, so a slow hook holds up the reading of
// further bytes. Either hook may be unset.
void Board::report_input(int input, bool state) {
    const hal_hooks &hooks = hal_get_hooks();
    if (hooks.input_event != nullptr)
        hooks.input_event(input, state);
    if (hooks.input_scenarios != nullptr)
        hooks.input_scenarios(hal_local_module_id().c_str(), input, state);
}

void Board::input_change(int input, bool active) {
    // The parser lets through 1 to 6 only, which keeps this index within the array.
    inputs[input - 1].store(active);
    if (input <= 4) {
        report_input(input, active);
        return;
    }
    // Signals 5 and 6 become buttons 0 and 1. The last argument is true for a change message and
    // false for a button taken from the status bitmap.
    panel.button(input - 5, active, true);
}

// Turns the bitmap into events by comparing it with the previous one. Inputs 1 to 4 are bits 7
// down to 4, and buttons 0 and 1 are bits 3 and 2; the two lowest bits are ignored. From an
// all-zero shadow, 0x48 reports input 2 and button 0.
void Board::input_status(uint8_t bitmap) {
    for (int n = 0; n < 4; ++n) {
        const uint8_t bit = (bitmap >> (7 - n)) & 1u;
        if (bit == shadow[n])
            continue;
        shadow[n] = bit;
        inputs[n].store(bit != 0);
        report_input(n + 1, bit != 0);
    }
    for (int b = 0; b < 2; ++b) {
        const uint8_t bit = (bitmap >> (3 - b)) & 1u;
        if (bit == shadow[4 + b])
            continue;
        shadow[4 + b] = bit;
        panel.button(b, bit != 0, false);
    }
}

bool Board::start() {
    if (!coproc1.open())
        return false;
    parser1.reset();
    if (!coproc1.start([this](uint8_t byte) { parser1.feed(byte); }))
        return false;
    if (!coproc2.open())
        return false;
    parser2.reset();
    readers.clear();
    if (!coproc2.start([this](uint8_t byte) { parser2.feed(byte); }))
        return false;
    if (front_panel_enabled) {
        PanelSettings settings = panel_settings_from_config();
        if (settings.setup_ap_password.empty())
            settings.setup_ap_password = hal_serial_number();
        auto led_sink = [this](int led, bool on) {
            const Bytes frame = led_command(led, on);
            coproc1.send(frame.data(), frame.size());
        };
        if (!panel.start(led_sink, std::move(settings)))
            return false;
    }
    outputs.restore();
    return true;
}

// The first link goes last because the outputs and CAN frames are sent through it. It is also
// called for a board that started only in part, so each step has to accept a part that never ran.
void Board::stop() {
    panel.stop();
    can.close();
    serial.stop();
    coproc2.stop();
    coproc1.stop();
}

bool Board::send_can(int port, bool extended, uint32_t identifier, const uint8_t *data, int length) {
    if (port != 1) {
        tul_log_error(kTag, "CAN-port %d is not supported on this hardware\n", port);
        return false;
    }
    if (length < 0 || length > 8) {
        tul_log_error(kTag, "CAN data length must be in [0 - 8] not %d\n", length);
        return false;
    }
    // The qualifier is needed: inside Board the plain name finds the member that receives frames,
    // not the function that encodes them.
    const Bytes frame = orvhw002::can_frame(extended, identifier, data, length);
    coproc1.send(frame.data(), frame.size());
    // Holds the caller for 10 ms after each frame, so one thread sends at most about 100 frames a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Gives each reader the address of its own record inside the Board, in the order the tests array
// is read back.
bool Board::start_test_mode() {
    int i = 0;
    for (int type = 1; type <= 3; ++type)
        for (int port = 1; port <= 2; ++port)
            hal_reader_test_enable(type, port, &tests[i++]);
    tul_log_debug(kTag, "Switched HAL to test mode\n");
    return true;
}

// Detaches all six readers but does not clear the records, so this step leaves them for
// get_test_result.
bool Board::stop_test_mode() {
    for (int type = 1; type <= 3; ++type)
        for (int port = 1; port <= 2; ++port)
            readers.deinit(type, port);
    tul_log_debug(kTag, "Switched HAL to operational mode\n");
    return true;
}

// The arrays pass into the ownership of result. Position 0 of inputs and outputs stands for number
// 1, and the serial and can flags stay false until test_com_ports has run.
void Board::get_test_result(json_object *result) {
    json_object *in = json_object_new_array();
    json_object *out = json_object_new_array();
    json_object *readers_json = json_object_new_array();
    for (int n = 1; n <= 4; ++n) {
        json_object_array_add(in, json_object_new_boolean(get_input(n)));
        json_object_array_add(out, json_object_new_boolean(outputs.get_state(n)));
    }
    for (const hal_reader_test &record : tests)
        json_object_array_add(readers_json, hal_reader_test_to_json(&record));
    json_object_object_add(result, "inputs", in);
    json_object_object_add(result, "outputs", out);
    json_object_object_add(result, "readers", readers_json);
    json_object_object_add(result, "serial", json_object_new_boolean(serial_result.load()));
    json_object_object_add(result, "can", json_object_new_boolean(can_result.load()));
}

// Both tests run even when the first fails, so that each stored flag is current; the return value
// needs both.
bool Board::test_com_ports() {
    serial_result.store(hal_test_serial_port(1));
    can_result.store(hal_test_can_port(1));
    return serial_result.load() && can_result.load();
}

std::unique_ptr<Board> board;

// The table's slots: plain functions on the one board of the process.
void set_output_state(int output, bool state) { board->outputs.set_state(output, state); }
bool get_output_state(int output) { return board->outputs.get_state(output); }
void set_output_pulse(int output, bool state, int duration_ms) {
    board->outputs.set_pulse(output, state, duration_ms);
}
bool register_change_handler(hal_change_handler, void *, void *, void *) { return false; }
bool get_input_state(int input) { return board->get_input(input); }
bool serial_init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context) {
    return board->serial.init(port, baud, rs485, mode, handler, context);
}
bool serial_deinit(int port) { return board->serial.deinit(port); }
bool serial_send_message(int port, const uint8_t *bytes, int length) {
    return board->serial.send(port, bytes, length);
}
bool access_reader_init(int type, int port, hal_code_handler handler, void *context) {
    return board->readers.init(type, port, handler, context);
}
bool access_reader_deinit(int type, int port) { return board->readers.deinit(type, port); }
bool access_reader_no_effect(int, int, bool) { return true; }
bool access_reader_signal_access(int type, int port, bool granted) {
    return board->signal_access(type, port, granted);
}
bool can_init(int port, int, hal_can_handler handler, void *context) {
    return board->can.init(port, handler, context);
}
bool can_deinit(int port) { return board->can.deinit(port); }
bool can_send_message(int port, bool extended, uint32_t identifier, const uint8_t *data, int length) {
    return board->send_can(port, extended, identifier, data, length);
}
bool start_test_mode() { return board->start_test_mode(); }
bool stop_test_mode() { return board->stop_test_mode(); }
void get_test_result(json_object *result) { board->get_test_result(result); }
bool test_com_ports() { return board->test_com_ports(); }
bool nimbra_is_connected() { return board->panel.nimbra_is_connected(); }
void get_panel_state(json_object *result) { board->panel.state_json(result); }

constexpr hal_board_ops kOps{
    set_output_state,
    get_output_state,
    set_output_pulse,
    register_change_handler,
    get_input_state,
    register_change_handler,
    serial_init,
    serial_deinit,
    serial_send_message,
    access_reader_init,
    access_reader_deinit,
    access_reader_no_effect,
    access_reader_no_effect,
    access_reader_signal_access,
    can_init,
    can_deinit,
    can_send_message,
    start_test_mode,
    stop_test_mode,
    get_test_result,
    test_com_ports,
    nimbra_is_connected,
    get_panel_state,
};

} // namespace

} // namespace orvhw002

void orvhw002_set_front_panel(bool enabled) { orvhw002::front_panel_enabled = enabled; }

bool orvhw002_start(hal_board_ops *ops) {
    using namespace orvhw002;
    // The old board must release its devices and join its threads before a new one opens the same
    // ports.
    orvhw002_stop();
    board = std::make_unique<Board>();
    if (!board->start())
        return false;
    *ops = kOps;
    // The table is filled in only on success; after a failure the caller's ops is unchanged.
    return true;
}

// Destroying the Board joins the link threads, so this must not be called from a hook running on
// one of them.
void orvhw002_stop() { orvhw002::board.reset(); }
