#pragma once

#include <string>

// Detects the board, reads the device identity and sets the local module id.
bool hal_init();

// The device id followed by the board type id (16 characters); empty while
// the identity could not be read.
std::string hal_local_module_id();
