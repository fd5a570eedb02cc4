// Starts the system timers the timer callbacks and the schedule loop run on.
#include "timers.h"

#include <libkvr-schedule/timer.h>

bool timers_start() {
    timer_debug_enable(true);
    return timer_loop_start();
}
