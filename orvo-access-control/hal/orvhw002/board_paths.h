#pragma once

// Device and state paths of the board, taken under ORVO_BOARD_ROOT when it
// is set (a simulated board), else the real ones.
#include <string>

namespace orvhw002 {

inline constexpr const char *kCoproc1Device = "/dev/ttyS0";
inline constexpr const char *kCoproc2Device = "/dev/ttyS1";
inline constexpr const char *kRs485Direction = "/sys/devices/platform/leds/leds/rs485dir/brightness";
inline constexpr const char *kOutputStates = "/tmp/outputstates.bin";

std::string board_path(const char *path);

// Raw 8N1, modem lines ignored, no output post-processing, the given speed,
// pending input flushed, applied at once.
bool configure_line(int fd, unsigned speed);

} // namespace orvhw002
