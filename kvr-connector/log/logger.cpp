#include "log/logger.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace connector {
namespace {

struct Logger {
    Level level = Level::error;
    FILE *stream = stderr; // before the configuration is loaded
    bool syslog = false;
    bool owned = false;
};

Logger &logger() {
    static Logger instance;
    return instance;
}

const char *label(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warning: return "WARNING";
    case Level::info: return "INFO";
    default: return "DEBUG";
    }
}

} // namespace

void log_setup(const std::string &level, const std::string &target) {
    Logger &l = logger();
    switch (level.empty() ? '\0' : level[0]) {
    case 'E': l.level = Level::error; break;
    case 'W': l.level = Level::warning; break;
    case 'I': l.level = Level::info; break;
    case 'D': l.level = Level::debug; break;
    case 'N': l.level = Level::none; break;
    default:
        l.level = Level::error;
        log_message(Level::error,
                    "The configuration file did not contain a valid logging level, falling back to LOG_ERROR\n");
    }
    if (target.empty() || target == "stdout") {
        l.stream = stdout;
    } else if (target == "stderr") {
        l.stream = stderr;
    } else if (target == "syslog") {
        openlog("KVR-connector", LOG_CONS | LOG_PID, LOG_DAEMON);
        l.syslog = true;
    } else if (FILE *file = std::fopen(target.c_str(), "ae")) {
        l.stream = file;
        l.owned = true;
    } else {
        l.stream = stdout;
        log_message(Level::error, "The logfile '%s' could not be opened\n", target.c_str());
    }
}

void log_close() {
    Logger &l = logger();
    if (l.syslog)
        closelog();
    if (l.owned)
        std::fclose(l.stream);
    l.syslog = l.owned = false;
    l.stream = stderr;
}

void log_message(Level level, const char *format, ...) {
    Logger &l = logger();
    if (level == Level::none || static_cast<int>(level) > static_cast<int>(l.level) || l.level == Level::none)
        return;
    va_list args;
    va_start(args, format);
    if (l.syslog) {
        vsyslog(static_cast<int>(level), format, args);
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        localtime_r(&now, &tm);
        std::fprintf(l.stream, "[%s][%d-%d-%d %d:%d:%d] ", label(level), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::vfprintf(l.stream, format, args);
        std::fflush(l.stream);
    }
    va_end(args);
}

} // namespace connector
