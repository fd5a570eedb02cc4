#include "timers.h"

// The timer service arrives with the schedule library; until then there is
// nothing to start.
bool timers_start() { return true; }
