#include "readers.h"

// Readers arrive with the reader framework.
bool readers_init_local() { return true; }
