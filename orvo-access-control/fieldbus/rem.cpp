#include "rem.h"

// The field bus arrives after the board layer.
bool rem_init_local() { return true; }
