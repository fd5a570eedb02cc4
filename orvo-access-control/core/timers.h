#pragma once

// Starts the system timers (debug output on) that timer callbacks and the
// schedule loop run on.
bool timers_start();
