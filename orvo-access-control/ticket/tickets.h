#pragma once

// Starts the hourly purge of old tickets (on one module of the cluster only).
void tickets_autopurge_start();
