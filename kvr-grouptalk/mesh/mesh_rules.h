#pragma once

// The decisions of the member links that depend on nothing but their
// inputs: who connects, ping ids, retry delays, acknowledgement attempts and
// how much may wait in a link's write queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Between two modules the one whose host name sorts first opens the link
// and sends the pings.
bool mesh_is_initiator(std::string_view own_hostname, std::string_view other_hostname);

constexpr std::chrono::milliseconds kMeshRetryDelay{1000};
// Reconnect attempts that cannot even be started back off this far at most,
// so a member that becomes reachable again is found within this time.
constexpr std::chrono::milliseconds kMeshRetryDelayCap{16000};

class MeshBackoff {
  public:
    std::chrono::milliseconds delay() const { return delay_; }
    // An attempt that could not be started doubles the delay, up to the cap.
    void failed();
    void reset() { delay_ = kMeshRetryDelay; }

  private:
    std::chrono::milliseconds delay_ = kMeshRetryDelay;
};

// Ping ids are 8 bits and wrap; only the answer to the last ping counts.
class MeshPinger {
  public:
    // The id of the next ping, remembered with its send time.
    uint8_t next(std::chrono::steady_clock::time_point now);
    // The round-trip time when `id` answers the last ping; false (packet
    // loss) for any other id or when no ping is outstanding.
    bool answered(uint8_t id, std::chrono::steady_clock::time_point now, uint64_t &round_trip_ms);
    uint8_t last_id() const { return id_; }

  private:
    uint8_t id_ = 0;
    bool outstanding_ = false;
    std::chrono::steady_clock::time_point sent_{};
};

// One target's part in an add or delete transaction: the request may be
// sent this many times before the target counts as failed.
constexpr int kMeshAttempts = 3;
// How long one attempt waits for its acknowledgement; three attempts fit,
// after provisioning, in the time the database daemon waits for the answer.
constexpr std::chrono::milliseconds kMeshAckDeadline{2000};

class MeshAttempts {
  public:
    enum class Next { done, retry, failed };
    explicit MeshAttempts(std::string hostname) : hostname_(std::move(hostname)) {}
    const std::string &hostname() const { return hostname_; }
    int made() const { return made_; }
    // Counts an attempt to send; false once all were used.
    bool start();
    // An acknowledgement: `done` with status 0 for the pending host name;
    // otherwise the attempt failed and another is due while any are left.
    Next acknowledged(uint8_t status, std::string_view hostname) const;
    // An attempt that could not be sent or was not answered in time.
    Next lost() const { return made_ < kMeshAttempts ? Next::retry : Next::failed; }

  private:
    std::string hostname_;
    int made_ = 0;
};

// Bytes a link may hold unsent. One packet is always accepted on an empty
// queue so that the largest packet can still go out.
constexpr size_t kMeshWriteQueueMax = size_t{64} << 20;
bool mesh_queue_accepts(size_t queued, size_t packet_size);
