// The process-wide logger. One line per message, written under one lock so
// that lines of different threads never interleave.
#include <libtul/log.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Filters messages by level, stamps them with local time and a tag, and sends them to syslog,
// standard output or an appended file. The four C entry points differ in their level alone and
// hand their variadic arguments to write_message, which drops messages above the current level
// before it takes the lock. tul_log_setup opens the new target first and then swaps stream and
// syslog flag under that same lock, so a writer sees either the old pair or the new one. Until
// set-up runs, output goes to standard output at debug level.
constexpr const char *kPrefix[] = {
    "",
    "[%04d-%02d-%02d %02d:%02d:%02d][ERROR][%s] ",
    "[%04d-%02d-%02d %02d:%02d:%02d][WARN ][%s] ",
    "[%04d-%02d-%02d %02d:%02d:%02d][INFO ][%s] ",
    "[%04d-%02d-%02d %02d:%02d:%02d][DEBUG][%s] ",
};
constexpr const char *kColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[37m"};
constexpr const char *kColourReset = "\x1b[0m";
// Indexed by message level like the prefix and colour tables, so all three have to keep the order
// of the level constants.
constexpr int kSyslogPriority[] = {0, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
constexpr size_t kSyslogBuffer = 256;

// The level is read on every call without the lock, so it is atomic.
std::atomic<unsigned> g_level{TUL_LOG_DEBUG};
std::mutex g_lock;
bool g_syslog = false;
FILE *g_stream = nullptr;
bool g_colour = false;

// Colour sequences are for a person at a terminal: in a file or a pipe they
// are noise. ORVO_LOG_COLOUR=always or never overrides the guess.
bool colour_for(FILE *stream) {
    if (stream != stdout)
        return false;
    const char *setting = getenv("ORVO_LOG_COLOUR");
    if (setting != nullptr && strcmp(setting, "always") == 0)
        return true;
    if (setting != nullptr && strcmp(setting, "never") == 0)
        return false;
    return isatty(STDOUT_FILENO) == 1;
}

void select_stream(FILE *stream) {
    g_stream = stream;
    g_colour = colour_for(stream);
}

// The caller's message, unbounded.
std::string format_message(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    return text;
}

void write_line(unsigned level, const struct tm &local, const char *tag, const char *format, va_list args);

void write_message(unsigned level, const char *tag, const char *format, va_list args) {
    if (level > g_level.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (tag == nullptr)
        tag = "";

    if (g_syslog) {
        char line[kSyslogBuffer];
        int n = vsnprintf(line, sizeof line, format, args);
        if (n > 0)
            syslog(kSyslogPriority[level], "[%s] %s", tag, line);
        return;
    }
    if (g_stream == nullptr)
        select_stream(stdout);
    try {
        write_line(level, local, tag, format, args);
    } catch (const std::bad_alloc &) {
        // Without memory for the line there is nothing to write it with.
    }
}

void write_line(unsigned level, const struct tm &local, const char *tag, const char *format, va_list args) {
    std::string line;
    if (g_colour)
        line += kColour[level];
    line += format_text(kPrefix[level], local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, tag);
    std::string message = format_message(format, args);
    if (g_colour) {
        // The reset goes before the line end, so that the next line starts clean.
        const bool newline = !message.empty() && message.back() == '\n';
        if (newline)
            message.pop_back();
        line += message;
        line += kColourReset;
        if (newline)
            line += '\n';
    } else {
        line += message;
    }
    // Every line reaches the file as it is logged: a daemon that is killed
    // keeps its last lines, the ones that say what happened.
    fwrite(line.data(), 1, line.size(), g_stream);
    fflush(g_stream);
}

unsigned parse_level(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        tul_log_error("LOG", "There is no log level configured, falling back to ERROR\n");
        return TUL_LOG_ERROR;
    }
    // The first letter decides, in upper case: "WARN" and "W" give the same level, while "warn" is
    // unknown and gives ERROR.
    switch (text[0]) {
    case 'E': return TUL_LOG_ERROR;
    case 'W': return TUL_LOG_WARN;
    case 'I': return TUL_LOG_INFO;
    case 'D': return TUL_LOG_DEBUG;
    case 'N': return TUL_LOG_NONE;
    default:
        tul_log_error("LOG", "Log level '%s' is unknown, falling back to ERROR\n", text);
        return TUL_LOG_ERROR;
    }
}

} // namespace

extern "C" {

void tul_log_setup(const char *level, const char *target) {
    // The fallback message goes out under the previous level.
    unsigned new_level = parse_level(level);
    g_level.store(new_level, std::memory_order_relaxed);

    FILE *file = nullptr;
    bool to_syslog = false;
    const char *fallback = nullptr;
    if (target != nullptr && strcmp(target, "syslog") == 0) {
        to_syslog = true;
    } else if (target == nullptr || strcmp(target, "stdout") == 0) {
        file = stdout;
    } else {
        file = fopen(target, "a+");
        if (file == nullptr) {
            fallback = target;
            file = stdout;
        }
    }
    {
        // A file of an earlier set-up is closed once nobody can write to it.
        std::lock_guard<std::mutex> guard(g_lock);
        FILE *previous = g_stream;
        g_syslog = to_syslog;
        select_stream(file);
        if (previous != nullptr && previous != stdout && previous != file)
            fclose(previous);
    }
    if (fallback != nullptr)
        tul_log_error("LOG", "Could not open '%s' for logging, falling back to standard output\n", fallback);
}

void tul_log_flush(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_stream != nullptr)
        fflush(g_stream);
}

unsigned tul_log_get_level(void) { return g_level.load(std::memory_order_relaxed); }

#define TUL_LOG_ENTRY(name, level)                                                                                   \
    void name(const char *tag, const char *format, ...) {                                                            \
        va_list args;                                                                                                \
        va_start(args, format);                                                                                      \
        write_message(level, tag, format, args);                                                                     \
        va_end(args);                                                                                                \
    }

TUL_LOG_ENTRY(tul_log_error, TUL_LOG_ERROR)
TUL_LOG_ENTRY(tul_log_warning, TUL_LOG_WARN)
TUL_LOG_ENTRY(tul_log_info, TUL_LOG_INFO)
TUL_LOG_ENTRY(tul_log_debug, TUL_LOG_DEBUG)

} // extern "C"
