// Factory self-tests shared by the board drivers: loopback tests of a serial
// port and of the CAN port, and the reader test records of test mode.
#include "board_support.h"

#include <libtul/log.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr const char *kTag = "HAL";
// The tests sleep for this whole time rather than being woken by the reply, so a passing test
// takes at least this long.
constexpr std::chrono::milliseconds kLoopbackWait{250};

struct SpeedCode {
    int baud;
    speed_t code;
};

// Only exact rates match: 9600 is found, while 14400 is not rounded to a neighbour.
constexpr SpeedCode kSpeeds[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
};

constexpr char kSerialMessage[] = "Orvo PX301 serial port test string";
// Leaves out the terminator: the array has 35 bytes, of which 34 are sent and compared.
constexpr int kSerialMessageLength = sizeof kSerialMessage - 1;

// Written by the board's receiver thread, read by the testing thread after
// the fixed wait.
struct SerialCapture {
    std::atomic<bool> capturing{false};
    std::mutex lock;
    // One byte longer than the message and never filled to the end, so it can be logged as a
    // string even after a partial reception.
    char buffer[kSerialMessageLength + 1] = {};
    int index = 0;
};
SerialCapture serial_capture;

void serial_test_byte(uint8_t byte, void *) {
    // Bytes outside the capture window are dropped, such as those that arrive before the test has
    // cleared the buffer.
    if (!serial_capture.capturing.load())
        return;
    std::lock_guard guard(serial_capture.lock);
    if (serial_capture.index < kSerialMessageLength) {
        serial_capture.buffer[serial_capture.index++] = static_cast<char>(byte);
        return;
    }
    // Bytes beyond the 34th are logged and dropped; they do not change the result of the test.
    tul_log_error(kTag, "Serial test buffer index (%d) is out of range\n", serial_capture.index);
}

constexpr uint32_t kCanTestIdentifier = 123;
constexpr std::array<uint8_t, 8> kCanTestData{1, 2, 3, 4, 5, 6, 7, 8};

// Holds the latest frame only, since each new one overwrites the one before.
struct CanCapture {
    std::mutex lock;
    uint32_t identifier = 0;
    std::array<uint8_t, 8> data{};
    std::atomic<int> length{0};
};
CanCapture can_capture;

void can_test_frame(bool, uint32_t identifier, const uint8_t *data, int length, void *) {
    tul_log_debug(kTag, "RX CAN bus message id: %u, len: %d\n", identifier, length);
    std::lock_guard guard(can_capture.lock);
    can_capture.identifier = identifier;
    // Clearing first keeps bytes of an earlier, longer frame from showing up behind a shorter one.
    can_capture.data.fill(0);
    const int kept = length < 0 ? 0 : (length > 8 ? 8 : length);
    std::memcpy(can_capture.data.data(), data, static_cast<std::size_t>(kept));
    // Stores the length as reported, not the limited one: a frame announced with 9 bytes has 8
    // copied but still fails the length check.
    can_capture.length.store(length);
}

// Test records are written on the coprocessor receiver thread and read by
// the REST handler.
std::mutex reader_test_lock;

// Owns the record, a private copy, and deletes it at the end. It runs on its own thread so that
// the one-second sleep does not hold up the receiver.
void switch_off_later(hal_reader_test *record) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    hal_access_reader_set_led(record->reader_type, record->port, false);
    hal_access_reader_set_buzzer(record->reader_type, record->port, false);
    delete record;
}

void reader_test_code(int port, int, const hal_reader_code *code, void *context) {
    auto *record = static_cast<hal_reader_test *>(context);
    // A snapshot taken under the lock, so that the logging and the LED and buzzer calls can run
    // without holding it.
    hal_reader_test copy;
    {
        std::lock_guard guard(reader_test_lock);
        record->port = port;
        record->receive_time = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        record->code = *code;
        copy = *record;
    }
    if (code->code_type == 1)
        tul_log_info(kTag, "Received code '%d' from reader of type %d on port %d\n", code->numeric_code,
                     copy.reader_type, port);
    else
        tul_log_info(kTag, "Received code '%s' from reader of type %d on port %d\n", code->text_code,
                     copy.reader_type, port);
    hal_access_reader_set_led(copy.reader_type, port, true);
    hal_access_reader_set_buzzer(copy.reader_type, port, true);

    // The copy is made on the heap because the switch-off outlasts this call; the registered
    // record may be reset or receive another code by then.
    auto *later = new (std::nothrow) hal_reader_test(copy);
    if (later == nullptr) {
        const int error = ENOMEM;
        tul_log_error(kTag, "No memory for reader test result (%d): %s\n", error, std::strerror(error));
        return;
    }
    try {
        std::thread(switch_off_later, later).detach();
    } catch (const std::exception &) {
        // No thread took over the copy, so it is freed here.
        delete later;
        tul_log_error(kTag, "Error starting switch off LED/buzzer thread\n");
    }
}

} // namespace

// Searches the table for an exact match. On failure the speed is still set, to 115200, so a caller
// can either go on with that or refuse, depending on the result.
bool hal_baudrate_to_speed(int baud, speed_t *speed) {
    for (const SpeedCode &entry : kSpeeds) {
        if (entry.baud == baud) {
            *speed = entry.code;
            return true;
        }
    }
    tul_log_error(kTag, "Baudrate %d unknown, fallback to 115200\n", baud);
    *speed = B115200;
    return false;
}

// Sends a fixed text and expects it back, which needs the port's output wired to its input. The
// port is taken from its current user and left deinitialised, so that user has to initialise it
// again.
bool hal_test_serial_port(int port) {
    tul_log_debug(kTag, "Serial %d test in RS232 mode\n", port);
    hal_serial_deinit(port);
    bool ok = hal_serial_init(port, 115200, 0, 0, serial_test_byte, nullptr);
    {
        // Cleared before capturing starts, so that text from an earlier run cannot count as
        // received.
        std::lock_guard guard(serial_capture.lock);
        std::memset(serial_capture.buffer, 0, sizeof serial_capture.buffer);
        serial_capture.index = 0;
    }
    // Switched on before the send, because the first bytes can return while the rest is still
    // going out.
    serial_capture.capturing.store(true);
    if (!ok || !hal_serial_send_message(port, reinterpret_cast<const uint8_t *>(kSerialMessage), kSerialMessageLength)) {
        tul_log_error(kTag, "Could not send the RS232 port test message\n");
        ok = false;
    } else {
        std::this_thread::sleep_for(kLoopbackWait);
    }
    // Ends the window before the comparison; the lock below covers a byte already being stored.
    serial_capture.capturing.store(false);
    if (ok) {
        std::lock_guard guard(serial_capture.lock);
        // Compares all 34 bytes. After a short reception the tail is still zero, so the comparison
        // fails.
        if (std::memcmp(serial_capture.buffer, kSerialMessage, kSerialMessageLength) != 0) {
            tul_log_error(kTag, "The sent data (%s) and received data (%s) are not equal, serial port %d test failed\n",
                          kSerialMessage, serial_capture.buffer, port);
            ok = false;
        }
    }
    hal_serial_deinit(port);
    return ok;
}

// Works like the serial test: takes the port over, sends one standard frame of 8 bytes, waits for
// it to come back and leaves the port deinitialised.
bool hal_test_can_port(int port) {
    tul_log_debug(kTag, "Testing CAN port %d\n", port);
    hal_can_deinit(port);
    bool ok = hal_can_init(port, 40000, can_test_frame, nullptr);
    {
        // Reset before the send, so that a frame from an earlier run cannot satisfy the checks.
        std::lock_guard guard(can_capture.lock);
        can_capture.identifier = 0;
        can_capture.data.fill(0);
        can_capture.length.store(0);
    }
    if (!ok || !hal_can_send_message(port, false, kCanTestIdentifier, kCanTestData.data(),
                                     static_cast<int>(kCanTestData.size()))) {
        tul_log_error(kTag, "Could not send the CAN-bus test message\n");
        ok = false;
    } else {
        std::this_thread::sleep_for(kLoopbackWait);
        const int length = can_capture.length.load();
        std::lock_guard guard(can_capture.lock);
        // If nothing arrived the length is still 0, and the test fails here rather than at the
        // data.
        if (length != static_cast<int>(kCanTestData.size())) {
            tul_log_error(kTag,
                          "The length of the received CAN-bus message (%d) is not equal to the length of the test data "
                          "(%d)\n",
                          length, static_cast<int>(kCanTestData.size()));
            ok = false;
        } else if (can_capture.data != kCanTestData) {
            tul_log_error(kTag, "The sent data and received data are not equal, CAN-bus port %d test failed\n", port);
            ok = false;
        }
    }
    hal_can_deinit(port);
    return ok;
}

// Registers the record itself as the handler's context, so the caller keeps ownership and must
// keep it alive while the handler is registered.
bool hal_reader_test_enable(int type, int port, hal_reader_test *record) {
    {
        // Reset before the new handler is registered, so that its first code cannot be wiped out.
        std::lock_guard guard(reader_test_lock);
        *record = hal_reader_test{};
        record->reader_type = type;
        record->port = port;
    }
    if (!hal_access_reader_deinit(type, port))
        return false;
    return hal_access_reader_init(type, port, reader_test_code, record);
}

// Returns a new object that the caller has to release, or null if it could not be created. The
// record is copied under the lock, so a code arriving meanwhile cannot mix with the one being
// written out.
json_object *hal_reader_test_to_json(const hal_reader_test *record) {
    hal_reader_test copy;
    {
        std::lock_guard guard(reader_test_lock);
        copy = *record;
    }
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    json_object_object_add(object, "reader_type", json_object_new_int(copy.reader_type));
    json_object_object_add(object, "port", json_object_new_int(copy.port));
    json_object_object_add(object, "receive_time", json_object_new_int64(copy.receive_time));
    // Text and numeric codes share one key but differ in JSON type; for other code types the key
    // is left out.
    if (copy.code.code_type == 0) {
        // The string call reads up to a terminator, so one is forced into the last byte of the
        // copy.
        copy.code.text_code[sizeof copy.code.text_code - 1] = '\0';
        json_object_object_add(object, "code", json_object_new_string(copy.code.text_code));
    } else if (copy.code.code_type == 1) {
        json_object_object_add(object, "code", json_object_new_int(copy.code.numeric_code));
    }
    return object;
}
