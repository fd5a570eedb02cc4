#include "hal.h"

// The board layer arrives with the board simulator.
bool hal_init() { return true; }
