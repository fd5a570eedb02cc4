#pragma once

// The driver of board model "orvhw001": six I/O lines on the system-on-chip
// GPIO block and one USB serial port.
#include "hal/hal.h"

#include <memory>

namespace orvhw001 {
class GpioWindow;
}

// Maps the register window (the memory device under the board root),
// makes the six lines outputs, creates their pulse timers and fills the
// table's slots of this board. False when the daemon must not go on.
bool orvhw001_start(hal_board_ops *ops);
// Tests: the same over a window of their own.
bool orvhw001_start_with(hal_board_ops *ops, std::unique_ptr<orvhw001::GpioWindow> window);
// Tests: the pulse timers removed, the serial port closed.
void orvhw001_stop();
