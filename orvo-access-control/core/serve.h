#pragma once

#include <cstdint>

// The server's caps on open connections unless the configuration sets
// "http_max_connections" and "http_max_connections_per_address".
constexpr int64_t kServeDefaultConnections = 128;
constexpr int64_t kServeDefaultConnectionsPerAddress = 32;

// Runs the HTTP/WebSocket server on the port; returns when its loop ends.
bool serve(uint16_t port);
