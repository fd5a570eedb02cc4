#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace mdbp {

// Seconds of 2024-02-01 00:00:00 UTC since the epoch: uid time zero.
inline constexpr std::int64_t kUidEpoch = 1706745600;

// The uid generator with its sources injected: the wall clock (seconds
// since the epoch) and the device id (0 while it cannot be determined).
class UidGenerator {
  public:
    using Clock = std::function<std::int64_t()>;
    using DeviceIdSource = std::function<std::uint32_t()>;

    UidGenerator(Clock clock, DeviceIdSource device_id);
    std::int64_t generate();

  private:
    std::mutex mutex_;
    Clock clock_;
    DeviceIdSource device_id_source_;
    std::uint32_t device_id_ = 0;
    std::int64_t previous_timestamp_ = 0;
    std::uint8_t sequence_ = 0;
};

// The last three bytes of the hardware address of the first interface with
// a link-layer address that is not "lo"; 0 when there is none.
std::uint32_t system_device_id();
std::int64_t system_clock_seconds();

} // namespace mdbp
