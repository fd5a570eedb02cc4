// The wall clock of the date and time endpoints.
#include "system_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<system_clock_fn> clock_override{nullptr};
} // namespace

int64_t system_clock_now_s() {
    if (system_clock_fn fn = clock_override.load())
        return fn();
    return static_cast<int64_t>(std::time(nullptr));
}

void system_set_clock(system_clock_fn clock) { clock_override = clock; }
