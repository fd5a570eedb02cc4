#pragma once

// The first steps of the daemon: arguments, configuration, logging.

// Exactly one argument, the configuration file; otherwise logs the usage line.
bool startup_check_arguments(int argc, char **argv);
// Declares the required keys and loads the file; the loader reports why it fails.
bool startup_load_configuration(const char *path);
void startup_setup_logging();
// Logs the message of a failed start-up step and gives the exit status.
int startup_fail(const char *tag, const char *message);
