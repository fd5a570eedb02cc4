#pragma once

// The wall clock the date and time endpoints read, behind a seam so that
// tests never depend on (or move) the machine's clock.
#include <cstdint>

// Seconds since 1970 (UTC).
int64_t system_clock_now_s();
// Tests: the clock read instead (null restores the real one).
using system_clock_fn = int64_t (*)();
void system_set_clock(system_clock_fn clock);
