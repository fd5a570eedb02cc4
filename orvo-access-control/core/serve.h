#pragma once

#include <cstdint>

// Runs the HTTP/WebSocket server on the port until its loop ends.
bool serve(uint16_t port);
