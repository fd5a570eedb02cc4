#pragma once

// Starts the hourly purge of expired temporary users (on one module of the
// cluster only). A thread that cannot start is logged; start-up goes on.
void users_autopurge_start();
