#pragma once

#include <string>

// Starts the hourly purge of expired temporary users (on one module of the
// cluster only). A thread that cannot start is logged; start-up goes on.
void users_autopurge_start();

// Where the purge learns the local module id; until one is set the module
// never counts as the purging one.
using users_module_id_fn = std::string (*)();
void users_set_module_id_source(users_module_id_fn source);
