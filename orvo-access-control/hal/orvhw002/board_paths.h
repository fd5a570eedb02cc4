#pragma once

// Device and state paths of the board, taken under ORVO_BOARD_ROOT when it
// is set (a simulated board), else the real ones (hal_board_path).
#include "hal/board_support.h"

#include <string>

namespace orvhw002 {

inline constexpr const char *kCoproc1Device = "/dev/ttyS0";
inline constexpr const char *kCoproc2Device = "/dev/ttyS1";
inline constexpr const char *kRs485Direction = "/sys/devices/platform/leds/leds/rs485dir/brightness";
inline constexpr const char *kOutputStates = "/tmp/outputstates.bin";

inline std::string board_path(const char *path) { return hal_board_path(path); }
inline bool configure_line(int fd, unsigned speed) { return hal_configure_line(fd, speed); }

} // namespace orvhw002
