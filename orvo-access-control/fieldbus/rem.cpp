// Brings up the remote I/O modules of this module; for now, nothing to bring up.
#include "rem.h"

// The field bus arrives after the board layer.
bool rem_init_local() { return true; }
