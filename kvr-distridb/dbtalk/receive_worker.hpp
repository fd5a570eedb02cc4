#pragma once

// Requests to the group messaging daemon are answered on the receive
// worker; code running on that thread must never wait for such an answer.
namespace distridb {

void mark_receive_worker();
bool on_receive_worker();

} // namespace distridb
