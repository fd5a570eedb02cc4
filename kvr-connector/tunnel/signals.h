#pragma once

// The signals that end the connector or wake its waits are blocked and
// taken with sigtimedwait, so every wait has its deadline and no handler
// races the child's end.
#include <cstdint>

namespace connector {

void signals_install();
// The signal that arrived within ms, or 0.
int signals_wait(int64_t ms);
// In a child before exec: the mask and dispositions the program expects.
void signals_reset_in_child();

} // namespace connector
