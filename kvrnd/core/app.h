#pragma once

// The daemon's frame: command line, configuration, logging and the REST
// server the daemon runs on.

#include "identity/local_identity.h"

#include <cstdint>

// Exactly one argument, the configuration file.
bool app_check_arguments(int argc, char **argv);
// Declares the required keys, loads the file and sets up the log.
bool app_load_configuration(const char *path);
// The configured identity values, for the identity step.
IdentityOverrides app_identity_overrides();
// Runs the REST server on the calling thread, on loopback only: its
// callers are this module's own programs. The exit status.
int app_serve();
