#pragma once

// The daemon's frame: command line, logging, the event loop everything runs
// on, and the signals that end it.

#include <uv.h>

// Exactly one argument, the configuration file; also ignores SIGPIPE.
bool app_check_arguments(int argc, char **argv);
bool app_load_configuration(const char *path);
void app_setup_logging();
// Hands the configured identity sources to the identity.
void app_setup_identity();
uv_loop_t *app_loop_create();
// SIGINT and SIGHUP shut the daemon down.
bool app_signals_install(uv_loop_t *loop);
// Runs the loop until shutdown; the exit status.
int app_run(uv_loop_t *loop);
// Logs why start-up stops; the exit status.
int app_fail(const char *tag, const char *message);
