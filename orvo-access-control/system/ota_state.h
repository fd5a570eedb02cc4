#pragma once

// Settles the update state file left by an update: an update that was being
// installed (state 2) is marked as installed (state 3) with its target
// version; anything else resets the file to version 0, state 0.
bool ota_state_settle(const char *path);
