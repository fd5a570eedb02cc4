// The board abstraction: the table of board operations the detected
// board's driver fills, and front-ends that report an empty slot.
#include "hal.h"

#include "orvhw001/orvhw001.h"
#include "orvhw002/orvhw002.h"

#include <libnimbra-api/device.h>
#include <libtul/log.h>

#include <cstring>
#include <mutex>

namespace {

constexpr const char *kTag = "HAL";
// Only the first eight characters of the type id name the model, as in orvhw002.
constexpr std::size_t kModelLength = 8;

struct Identity {
    std::mutex lock;
    char type_id[NB_DEVICE_TYPE_ID_SIZE] = {};
    char firmware_key[NB_DEVICE_FIRMWARE_KEY_SIZE] = {};
    char serial_number[NB_DEVICE_SERIAL_NUMBER_SIZE] = {};
    // Holds the device id, the eight model characters and a terminating NUL; the 16 characters of
    // a full id leave room for it.
    char module_id[18] = {};
};

Identity &identity() {
    // Built on first use, so it is ready even for a caller that runs during static initialisation.
    static Identity instance;
    return instance;
}

// Written before the daemon's other threads start, read without locks after.
hal_board_ops board{};
hal_hooks hooks{};

} // namespace

void hal_set_hooks(const hal_hooks &new_hooks) { hooks = new_hooks; }

const hal_hooks &hal_get_hooks() { return hooks; }

bool hal_init() {
    Identity &id = identity();
    std::unique_lock lock(id.lock);
    if (!nb_device_get_type_id(id.type_id)) {
        tul_log_error(kTag, "Error reading type, cannot detect hardware\n");
        return false;
    }
    if (!nb_device_get_firmware_key(id.firmware_key)) {
        tul_log_error(kTag, "Error reading the OTA firmware key\n");
        return false;
    }
    std::memset(id.serial_number, 0, sizeof id.serial_number);
    (void)nb_device_get_serial_number(id.serial_number);
    id.serial_number[sizeof id.serial_number - 1] = '\0';
    tul_log_info(kTag, "Detected hardware of type '%s', serial number: '%s'\n", id.type_id, id.serial_number);

    std::memset(id.module_id, 0, sizeof id.module_id);
    if (!nb_device_get_device_id(id.module_id)) {
        tul_log_error(kTag, "Could not read the device type id\n");
        return false;
    }
    std::memcpy(id.module_id + std::strlen(id.module_id), id.type_id, kModelLength);
    const std::string type(id.type_id, strnlen(id.type_id, kModelLength));
    lock.unlock();

    if (type == "orvhw001")
        return orvhw001_start(&board);
    if (type == "orvhw002")
        return orvhw002_start(&board);
    tul_log_error(kTag, "Hardware of type '%s' not supported\n", type.c_str());
    return false;
}

void hal_set_board(const char *local_module_id, const hal_board_ops &ops) {
    Identity &id = identity();
    {
        std::lock_guard lock(id.lock);
        std::memset(id.module_id, 0, sizeof id.module_id);
        // Copies at most 17 characters, so the last zeroed byte ends the string even when the id
        // is too long.
        std::strncpy(id.module_id, local_module_id, sizeof id.module_id - 1);
    }
    // The table is copied, so the caller's ops need not outlive the call. It lies outside the lock
    // because the front-ends read it without one.
    board = ops;
}

std::string hal_local_module_id() {
    Identity &id = identity();
    std::lock_guard lock(id.lock);
    // Returns a copy made under the lock, so a later hal_set_board cannot change the text a caller
    // holds.
    return id.module_id;
}

// The identity is written once by hal_init before anyone asks for it.
const char *hal_device_type_id() { return identity().type_id; }
const char *hal_firmware_key() { return identity().firmware_key; }
const char *hal_serial_number() { return identity().serial_number; }

// Each use returns from the enclosing function on both paths, so nothing after it runs. The
// fallback is left empty in void functions, which gives a plain return, and #slot puts the slot
// name into the log text.
#define HAL_FORWARD(slot, fallback, ...)                                                                              \
    do {                                                                                                              \
        if (board.slot == nullptr) {                                                                                  \
            tul_log_error(kTag, #slot " not supported\n");                                                            \
            return fallback;                                                                                          \
        }                                                                                                             \
        return board.slot(__VA_ARGS__);                                                                               \
    } while (0)

// The debug line is written before the slot is checked, so it appears even when the board cannot
// switch outputs.
void hal_set_output_state(int output, bool state) {
    tul_log_debug(kTag, "Set I/O port %d %s\n", output, state ? "ON" : "OFF");
    HAL_FORWARD(set_output_state, , output, state);
}

// False means either off or no such operation; only the log tells them apart.
bool hal_get_output_state(int output) { HAL_FORWARD(get_output_state, false, output); }

void hal_set_output_pulse(int output, bool state, int duration_ms) {
    tul_log_debug(kTag, "Pulsing I/O port %d\n", output);
    HAL_FORWARD(set_output_pulse, , output, state, duration_ms);
}

bool hal_register_output_change_handler(hal_change_handler handler, void *context, void *word1, void *word2) {
    HAL_FORWARD(register_output_change_handler, false, handler, context, word1, word2);
}

bool hal_get_input_state(int input) { HAL_FORWARD(get_input_state, false, input); }

bool hal_register_input_change_handler(hal_change_handler handler, void *context, void *word1, void *word2) {
    HAL_FORWARD(register_input_change_handler, false, handler, context, word1, word2);
}

bool hal_serial_init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context) {
    HAL_FORWARD(serial_init, false, port, baud, rs485, mode, handler, context);
}

bool hal_serial_deinit(int port) { HAL_FORWARD(serial_deinit, false, port); }

bool hal_serial_send_message(int port, const uint8_t *bytes, int length) {
    HAL_FORWARD(serial_send_message, false, port, bytes, length);
}

bool hal_access_reader_init(int type, int port, hal_code_handler handler, void *context) {
    HAL_FORWARD(access_reader_init, false, type, port, handler, context);
}

bool hal_access_reader_deinit(int type, int port) { HAL_FORWARD(access_reader_deinit, false, type, port); }

bool hal_access_reader_set_led(int type, int port, bool on) {
    HAL_FORWARD(access_reader_set_led, false, type, port, on);
}

bool hal_access_reader_set_buzzer(int type, int port, bool on) {
    HAL_FORWARD(access_reader_set_buzzer, false, type, port, on);
}

bool hal_access_reader_signal_access(int type, int port, bool granted) {
    HAL_FORWARD(access_reader_signal_access, false, type, port, granted);
}

bool hal_can_init(int port, int bitrate, hal_can_handler handler, void *context) {
    HAL_FORWARD(can_init, false, port, bitrate, handler, context);
}

bool hal_can_deinit(int port) { HAL_FORWARD(can_deinit, false, port); }

bool hal_can_send_message(int port, bool extended, uint32_t identifier, const uint8_t *data, int length) {
    HAL_FORWARD(can_send_message, false, port, extended, identifier, data, length);
}

bool hal_start_test_mode() { HAL_FORWARD(start_test_mode, false); }
bool hal_stop_test_mode() { HAL_FORWARD(stop_test_mode, false); }
// With an empty slot the result object is left as the caller passed it.
void hal_get_test_result(json_object *result) { HAL_FORWARD(get_test_result, , result); }
bool hal_test_com_ports() { HAL_FORWARD(test_com_ports, false); }
bool hal_nimbra_is_connected() { HAL_FORWARD(nimbra_is_connected, false); }

bool hal_get_panel_state(json_object *result) {
    // Boards without a front panel are normal: no error line.
    if (board.get_panel_state == nullptr)
        return false;
    board.get_panel_state(result);
    return true;
}
