#pragma once

// Detects the board, reads the device identity and sets the local module id.
bool hal_init();
