#pragma once

// The scan thread: keeps the table of the board's Wi-Fi interfaces (16
// slots) and of the access points in range (32 slots), shared with the
// HTTP handlers under one lock.
#include "netlink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace netman {

struct WlanInterface {
    uint32_t ifindex = 0;
    uint32_t wiphy = 0;
    std::string ifname;
    int mode = 0; // names.h WlanMode, 0 for other kinds
    int channel = 0;
    int channel_width = -1;
    double tx_power = 0;
    std::string ssid;
    double signal = 0;
    int quality = 0;
    std::string bssid; // the access point joined, when known
};

struct AccessPoint {
    std::string bssid;
    std::string ssid;
    int security = 0;
    double signal = 0;
    int quality = 0;
    int channel = 0;
};

// One reply of each dump read into a slot; nullopt for a message that is
// not one.
std::optional<WlanInterface> parse_interface(const NlMessage &message);
std::optional<AccessPoint> parse_bss(const NlMessage &message);
// The station signal of a get-station reply (dBm) and its MAC address.
bool parse_station(const NlMessage &message, double &signal, std::string &mac);

class Scanner {
  public:
    // second_ms: the length of the scanner's second (tests shorten it).
    Scanner(std::unique_ptr<NlTransport> transport, int64_t second_ms);
    ~Scanner();
    void start();
    void stop();
    std::vector<WlanInterface> interfaces() const;
    std::vector<AccessPoint> access_points() const;
    // Passes run so far (tests wait for one).
    uint64_t scans_completed() const { return scans_.load(); }

  private:
    void run();
    bool set_up();
    bool dump_interfaces();
    void dump_stations();
    bool scan();
    bool wait(int64_t seconds);
    uint32_t next_seq() { return ++seq_; }

    std::unique_ptr<NlTransport> transport_;
    int64_t second_ms_;
    uint16_t family_ = 0;
    bool family_missing_logged_ = false;
    uint32_t seq_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::optional<WlanInterface>> interfaces_;
    std::vector<std::optional<AccessPoint>> points_;
    std::atomic<uint64_t> scans_{0};
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace netman
