#include "passages.h"

// Passages arrive with the board layer and module eventing.
bool passages_init_local() { return true; }
