#pragma once

// The Wi-Fi radios of the board: the entries of /sys/class/ieee80211.
#include <string>
#include <vector>

namespace netman {

struct Radio {
    std::string phy;
    std::string path; // as the wireless settings name the device
};

std::vector<Radio> wlan_radios();
// The device path of a radio from the target of its sysfs link.
std::string radio_device_path(const std::string &link_target);

} // namespace netman
