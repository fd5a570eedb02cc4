#pragma once

#include <cstdint>

// Runs the HTTP/WebSocket server on the port; returns when its loop ends.
bool serve(uint16_t port);
