#pragma once

// The connection cycle: flag, platform, keys, node, tunnel, monitoring.
#include "config/settings.h"

namespace connector {

// Runs cycles until one asks to end; the program's exit status.
int cycle_run(const Settings &settings);

} // namespace connector
