#pragma once

// What the board drivers share: speed codes, the loopback self-tests and the
// reader test records of test mode.
#include "hal.h"

#include <json-c/json.h>
#include <termios.h>

#include <cstdint>
#include <string>

// A device or state path, taken under ORVO_BOARD_ROOT when it is set (a
// simulated board), else the real one.
std::string hal_board_path(const char *path);

// Raw 8N1, modem lines ignored, no output post-processing, the given speed,
// pending input flushed, applied at once.
bool hal_configure_line(int fd, unsigned speed);

// Maps bits per second to the terminal speed code. An unknown rate stores
// the 115200 code and answers false (the drivers then refuse the port).
bool hal_baudrate_to_speed(int baud, speed_t *speed);

// Loopback tests over the front-ends: the port's transmit line is wired to
// its receive line, or the board loops CAN frames back.
bool hal_test_serial_port(int port);
bool hal_test_can_port(int port);

struct hal_reader_test {
    int32_t reader_type = 0;
    int32_t port = 0;
    int64_t receive_time = -1; // seconds since the epoch; -1 until a code came
    hal_reader_code code;
};

// Resets the record, then re-initialises the reader port with the test code
// handler (only when its deinit succeeded).
bool hal_reader_test_enable(int type, int port, hal_reader_test *record);
// The record read under the lock the test code handler writes it with.
json_object *hal_reader_test_to_json(const hal_reader_test *record);
