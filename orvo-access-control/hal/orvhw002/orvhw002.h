#pragma once

// The driver of board model "orvhw002".
#include "hal/hal.h"

// Opens the coprocessor lines, starts the driver's threads, restores the
// output modes and fills the table. False when the daemon must not go on.
bool orvhw002_start(hal_board_ops *ops);

// Tests: ends every thread the driver started and closes its lines, so that
// the next start meets a fresh board.
void orvhw002_stop();

// Tests of the other parts of the driver: no front-panel threads (their LED
// frames would mix into what the test reads from the first line).
void orvhw002_set_front_panel(bool enabled);
