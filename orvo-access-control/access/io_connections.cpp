#include "io_connections.h"

// I/O connections arrive with the board layer and module eventing.
bool io_connections_init() { return true; }
