#pragma once

// The connector's reduced logger: no tag, no colours, a level prefix with
// the local time; the system log gets the text alone.
#include <string>

namespace connector {

enum class Level { none = 0, error = 3, warning = 4, info = 6, debug = 7 };

// level: first letter E, W, I, D or N; anything else falls back to errors.
void log_setup(const std::string &level, const std::string &target);
void log_close();
void log_message(Level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#define CLOG_ERROR(...) ::connector::log_message(::connector::Level::error, __VA_ARGS__)
#define CLOG_WARNING(...) ::connector::log_message(::connector::Level::warning, __VA_ARGS__)
#define CLOG_INFO(...) ::connector::log_message(::connector::Level::info, __VA_ARGS__)
#define CLOG_DEBUG(...) ::connector::log_message(::connector::Level::debug, __VA_ARGS__)

} // namespace connector
