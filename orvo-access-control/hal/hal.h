#pragma once

// The board abstraction: one table of board operations in a fixed slot
// order, filled once at start-up by the driver of the detected board model,
// and thin front-ends that report an empty slot as not supported.
//
// Ports, inputs and outputs are numbered from 1.
#include <json-c/json.h>

#include <cstdint>
#include <string>

// Built-in reader types (the reader type argument of the reader slots).
enum hal_reader_type : int {
    HAL_READER_KEYPAD = 1,
    HAL_READER_PROXIMITY = 2,
    HAL_READER_WIEGAND = 3,
};

// What a built-in reader port delivers.
struct hal_reader_code {
    int32_t code_type = 0;    // 0 text code, 1 numeric code
    int32_t numeric_code = 0; // valid for code type 1; keypad codes carry it too
    char text_code[128] = {}; // NUL-terminated, valid for code type 0
};

using hal_code_handler = void (*)(int port, int wiegand_bits, const hal_reader_code *code, void *context);
using hal_byte_handler = void (*)(uint8_t byte, void *context);
using hal_can_handler = void (*)(bool extended, uint32_t identifier, const uint8_t *data, int length, void *context);
using hal_change_handler = void (*)(int number, bool state, void *context, void *word1, void *word2);

// The 22 slots of the board operations in this order, then the front
// panel's state for the console. Any may be null.
struct hal_board_ops {
    void (*set_output_state)(int output, bool state);
    bool (*get_output_state)(int output);
    void (*set_output_pulse)(int output, bool state, int duration_ms);
    bool (*register_output_change_handler)(hal_change_handler handler, void *context, void *word1, void *word2);
    bool (*get_input_state)(int input);
    bool (*register_input_change_handler)(hal_change_handler handler, void *context, void *word1, void *word2);
    bool (*serial_init)(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context);
    bool (*serial_deinit)(int port);
    bool (*serial_send_message)(int port, const uint8_t *bytes, int length);
    bool (*access_reader_init)(int type, int port, hal_code_handler handler, void *context);
    bool (*access_reader_deinit)(int type, int port);
    bool (*access_reader_set_led)(int type, int port, bool on);
    bool (*access_reader_set_buzzer)(int type, int port, bool on);
    bool (*access_reader_signal_access)(int type, int port, bool granted);
    bool (*can_init)(int port, int bitrate, hal_can_handler handler, void *context);
    bool (*can_deinit)(int port);
    bool (*can_send_message)(int port, bool extended, uint32_t identifier, const uint8_t *data, int length);
    bool (*start_test_mode)();
    bool (*stop_test_mode)();
    void (*get_test_result)(json_object *result);
    bool (*test_com_ports)();
    bool (*nimbra_is_connected)();
    void (*get_panel_state)(json_object *result);
};

// What the board tells the rest of the daemon. Set by the daemon's wiring
// before hal_init; a null member is skipped.
struct hal_hooks {
    // An output of this module was switched (also the end of a pulse).
    void (*output_event)(int output, bool state);
    // A digital input of this module changed.
    void (*input_event)(int input, bool state);
    // The scenarios triggered by an input of this module.
    void (*input_scenarios)(const char *module_id, int input, bool state);
    // An output state restored from the state file at start-up (no command
    // goes to the board): the I/O connection on it learns the state.
    void (*output_restored)(const char *module_id, int output, bool state);
};
void hal_set_hooks(const hal_hooks &hooks);
const hal_hooks &hal_get_hooks();

// Hardware start-up: identity, local module id, board driver. False when
// the daemon must not go on.
bool hal_init();

// Tests of the parts above the board: a module id and a board of their own
// in place of the detected ones.
void hal_set_board(const char *local_module_id, const hal_board_ops &ops);

// The device id followed by the board type id (16 characters); empty until
// hal_init has read the identity.
std::string hal_local_module_id();
const char *hal_device_type_id();
const char *hal_firmware_key();
const char *hal_serial_number();

// Front-ends, one per slot: an empty slot logs "<operation> not supported"
// and reports failure (false, or nothing for the operations without result).
void hal_set_output_state(int output, bool state);
bool hal_get_output_state(int output);
void hal_set_output_pulse(int output, bool state, int duration_ms);
bool hal_register_output_change_handler(hal_change_handler handler, void *context, void *word1, void *word2);
bool hal_get_input_state(int input);
bool hal_register_input_change_handler(hal_change_handler handler, void *context, void *word1, void *word2);
bool hal_serial_init(int port, int baud, int rs485, int mode, hal_byte_handler handler, void *context);
bool hal_serial_deinit(int port);
bool hal_serial_send_message(int port, const uint8_t *bytes, int length);
bool hal_access_reader_init(int type, int port, hal_code_handler handler, void *context);
bool hal_access_reader_deinit(int type, int port);
bool hal_access_reader_set_led(int type, int port, bool on);
bool hal_access_reader_set_buzzer(int type, int port, bool on);
bool hal_access_reader_signal_access(int type, int port, bool granted);
bool hal_can_init(int port, int bitrate, hal_can_handler handler, void *context);
bool hal_can_deinit(int port);
bool hal_can_send_message(int port, bool extended, uint32_t identifier, const uint8_t *data, int length);
bool hal_start_test_mode();
bool hal_stop_test_mode();
void hal_get_test_result(json_object *result);
bool hal_test_com_ports();
bool hal_nimbra_is_connected();
// LEDs, set-up mode and the last button action; false without a front panel.
bool hal_get_panel_state(json_object *result);

// GET /apiv1/hal/input/{id}, PUT /apiv1/hal/output/{id}, GET
// /apiv1/hal/test/result, GET /apiv1/hal/test/com, PUT /apiv1/hal/test/state,
// GET /apiv1/hal/frontpanel.
void hal_register_routes();
