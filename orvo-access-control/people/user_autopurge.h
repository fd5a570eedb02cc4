#pragma once

// The purge of expired temporary users, one round of it: run by one module
// of the cluster only, when the user settings enable it.
#include <cstdint>

// False when the round did not run or failed (each logged).
bool user_autopurge_round(const char *local_module_id, std::int64_t now);
