#pragma once

// Starts every reader that belongs to this module.
bool readers_init_local();
