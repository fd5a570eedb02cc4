#pragma once

// The step the connector is in, as a decimal number without a line end;
// the access-control daemon's front panel reads its first byte.
#include <string>

namespace connector {

enum Step {
    STEP_WAIT_FLAG = 0,
    STEP_CHECK_PLATFORM = 1,
    STEP_REQUEST_NODE = 2,
    STEP_START_TUNNEL = 3,
    STEP_PREPARE_KEYS = 4,
    STEP_TUNNEL_RUNNING = 5,
};

// Replaced as a whole, so a reader never sees a half-written number.
bool status_write(const std::string &path, Step step);

} // namespace connector
