#pragma once

// Watches the cellular modems: a modem that is enabled but has not been
// connected for five minutes gets the network restarted.
#include "store/settings.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace netman {

enum ModemState { kModemDisabled = 0, kModemConnected = 1, kModemNoCarrier = 2, kModemNoAnswer = 3 };

struct ModemStatus {
    std::string modem;
    int state = kModemDisabled;
    int64_t down_since_ms = 0;
};

// The modems present: /sys/class/usbmisc/cdc-wdm* (at most 2).
std::vector<std::string> cellular_modems();
// The network interface of a modem ("" when none is bound).
std::string modem_interface(const std::string &modem);
// One ICMP echo to the address through the interface, answered within 5 s.
bool icmp_echo_answered(const std::string &ifname, const char *address);

class Watchdog {
  public:
    struct Probe {
        std::function<bool(const std::string &ifname)> carrier;
        std::function<bool(const std::string &ifname)> echo;
        std::function<int64_t()> now_ms;
        std::function<void()> restart;
    };
    Watchdog(const SettingsStore &store, std::vector<std::string> modems, Probe probe);
    // One pass over the modems.
    void tick();
    std::vector<ModemStatus> states() const;

    static constexpr int64_t kTimeoutMs = 300000;
    static constexpr int64_t kIntervalMs = 10000;

  private:
    const SettingsStore &store_;
    Probe probe_;
    mutable std::mutex mutex_;
    std::vector<ModemStatus> states_;
};

// The board's probe: sysfs carrier, ICMP to 8.8.8.8, the steady clock and
// "/etc/init.d/network restart".
Watchdog::Probe watchdog_board_probe();

} // namespace netman
