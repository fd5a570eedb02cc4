// The timer debug lines on standard output.
#include "debug.h"

#include <libkvr-schedule/timer.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kvrsch {

void timer_debug(const char *format, ...) {
    // timer_debug_enable may store the byte from another thread, so both sides go through
    // atomic_ref.
    if (std::atomic_ref<uint8_t>(_timer_wd.debug).load(std::memory_order_relaxed) == 0)
        return;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Built whole and written at once so that lines of several threads do not mix.
    char line[512];
    int n = std::snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d][DEBUG][KVR-TIMER] ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (n < 0)
        return;
    size_t used = static_cast<size_t>(n);
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so a longer message counts as cut; the byte held
    // back leaves room for the newline.
    if (m > 0)
        used += static_cast<size_t>(m) < sizeof line - used - 1 ? static_cast<size_t>(m) : sizeof line - used - 2;
    line[used++] = '\n';
    std::fwrite(line, 1, used, stdout);
    std::fflush(stdout);
}

} // namespace kvrsch
