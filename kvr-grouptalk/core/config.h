#pragma once

// The daemon's JSON configuration, read once at start-up from the file named
// on the command line. Values of absent optional keys read as false, 0 or "".

#include <string>

bool config_load(const char *path);
// Drops the loaded configuration (tests load several in one process).
void config_clear();

std::string config_get_string(const char *key);
int config_get_int(const char *key);
bool config_get_bool(const char *key);
