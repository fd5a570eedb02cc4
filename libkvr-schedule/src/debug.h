#pragma once

namespace kvrsch {

// One line on standard output, only while the timer debug switch is on.
void timer_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kvrsch
