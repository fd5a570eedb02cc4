#pragma once

#include <cstdint>

namespace aliasproxy {

// Listens on all addresses at the port and serves each client on a
// detached thread of its own, at most max_clients at once (beyond that a
// client is closed at once, with a log line). Returns only on a failure
// to listen.
bool server_run(uint16_t port, unsigned max_clients);

} // namespace aliasproxy
