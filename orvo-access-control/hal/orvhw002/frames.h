#pragma once

// Messages from the main processor to the two coprocessors.
#include <cstdint>
#include <string>
#include <vector>

namespace orvhw002 {

using Bytes = std::vector<uint8_t>;

// Output n goes to level for duration_ms, then to the opposite level.
Bytes output_command(int output, bool level, uint16_t duration_ms);
Bytes led_command(int led, bool on);
// length 0..8; the caller checks it.
Bytes can_frame(bool extended, uint32_t identifier, const uint8_t *data, int length);
// The reader port feedback line for the second coprocessor.
std::string signal_access_text(int type, int port, bool granted);

} // namespace orvhw002
