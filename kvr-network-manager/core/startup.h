#pragma once

// The start-up steps of the network manager, one function each.
#include "cellular/watchdog.h"
#include "store/settings.h"
#include "wlan/radios.h"
#include "wlan/scanner.h"

#include <memory>
#include <string>
#include <vector>

namespace netman {

struct Startup {
    int64_t listen_port = 0;
    std::string store_path = "/etc/kvr-network-manager.db";
    std::string token_check_url = "http://127.0.0.1:80/apiv1/user/config";
    std::string nl80211_replay; // a directory of recorded replies, when set
    int64_t scan_second_ms = 1000;
    int hardware_kind = 0;
    std::vector<std::string> ethernet_ports;
};

bool startup_load_config(const char *path, Startup &out);
void startup_detect_hardware(Startup &startup);
std::vector<Radio> startup_detect_radios();
std::unique_ptr<Scanner> startup_scanner(const Startup &startup);
// Null when the board has no modem.
std::unique_ptr<Watchdog> startup_watchdog(const SettingsStore &store);
bool startup_serve(const Startup &startup);

} // namespace netman
