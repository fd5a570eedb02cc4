#pragma once

#include <libtul/export.h>

TUL_BEGIN_DECLS

// Severity levels; a message is written when its level is at most the
// current level.
enum tul_log_level {
    TUL_LOG_NONE = 0,
    TUL_LOG_ERROR = 1,
    TUL_LOG_WARN = 2,
    TUL_LOG_INFO = 3,
    TUL_LOG_DEBUG = 4,
};

// Selects the level (first letter of E, W, I, D or N) and the target
// ("syslog", "stdout" or a file path opened for appending). Standard output
// is coloured when it is a terminal; ORVO_LOG_COLOUR=always or never decides
// instead.
TUL_API void tul_log_setup(const char *level, const char *target);

TUL_API void tul_log_error(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
TUL_API void tul_log_warning(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
TUL_API void tul_log_info(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
TUL_API void tul_log_debug(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes out what the stream has buffered. Every line is written out as it
// is logged, so this is only a safeguard for a process about to end.
TUL_API void tul_log_flush(void);

// The level currently in force (one of tul_log_level).
TUL_API unsigned tul_log_get_level(void);

TUL_END_DECLS
