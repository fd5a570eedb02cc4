#pragma once

// The first steps of the daemon: arguments, configuration, logging.
#include <cstdint>
#include <string>

// Exactly one argument, the configuration file; otherwise logs the usage line.
bool startup_check_arguments(int argc, char **argv);
// Declares the required keys and loads the file; the loader reports why it fails.
bool startup_load_configuration(const char *path);
void startup_setup_logging();
// "decision_bound_ms" of the loaded file: how long a code may wait for the
// local broker before it is refused instead of decided. Optional: 2000 when
// the file does not name it; a value outside 1 to 60000 is reported and the
// default used.
constexpr int64_t kStartupDefaultDecisionBoundMs = 2000;
int64_t startup_decision_bound_ms();
// The cloud platform's host and the authorities trusted for it
// ("cloud_platform_host", "cloud_platform_ca_file"; absent: the library's
// defaults).
void startup_cloud_platform();
// Logs the message of a failed start-up step and gives the exit status.
int startup_fail(const char *tag, const char *message);
// The event log queue from the optional keys "eventlog_queue_file"
// (default: orvo-eventlog-queue.db beside "ota_state_file"),
// "eventlog_queue_max_entries" (10000) and "eventlog_queue_max_bytes"
// (4 MiB) of the loaded configuration.
struct StartupEventlogQueue {
    std::string file;
    int64_t max_entries;
    int64_t max_bytes;
};
StartupEventlogQueue startup_eventlog_queue();
