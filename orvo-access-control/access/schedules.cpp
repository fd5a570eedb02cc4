#include "schedules.h"

// Schedules arrive with the schedule library and the access data.
bool schedules_start() { return true; }
