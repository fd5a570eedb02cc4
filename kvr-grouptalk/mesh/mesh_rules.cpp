// The member links' decisions that depend only on their inputs.
#include "mesh/mesh_rules.h"

#include "identity/identity.h"

#include <algorithm>

bool mesh_is_initiator(std::string_view own_hostname, std::string_view other_hostname) {
    return own_hostname.substr(0, kHostnameMax) < other_hostname.substr(0, kHostnameMax);
}

// From 1000 ms the delay goes to 2000, 4000, 8000 and 16000, then stays there.
void MeshBackoff::failed() { delay_ = std::min(delay_ * 2, kMeshRetryDelayCap); }

uint8_t MeshPinger::next(std::chrono::steady_clock::time_point now) {
    ++id_;
    outstanding_ = true;
    sent_ = now;
    return id_;
}

bool MeshPinger::answered(uint8_t id, std::chrono::steady_clock::time_point now, uint64_t &round_trip_ms) {
    if (!outstanding_ || id != id_)
        return false;
    // A repeated answer to the same ping is refused from here on.
    outstanding_ = false;
    round_trip_ms = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - sent_).count()));
    return true;
}

bool MeshAttempts::start() {
    if (made_ >= kMeshAttempts)
        return false;
    ++made_;
    return true;
}

MeshAttempts::Next MeshAttempts::acknowledged(uint8_t status, std::string_view hostname) const {
    if (status == 0 && hostname == hostname_)
        return Next::done;
    return lost();
}

// With 60 MiB queued, 4 MiB more fits and 5 MiB does not. Testing `queued` against the limit first
// keeps the unsigned subtraction from wrapping, as one oversized packet on an empty queue can
// exceed the limit.
bool mesh_queue_accepts(size_t queued, size_t packet_size) {
    return queued == 0 || (queued <= kMeshWriteQueueMax && packet_size <= kMeshWriteQueueMax - queued);
}
