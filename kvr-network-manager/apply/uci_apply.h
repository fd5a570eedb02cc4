#pragma once

// Writes the stored settings into the system's network, wireless and
// firewall settings, one step per kind, each committed whole.
#include "store/settings.h"
#include "wlan/radios.h"

namespace netman {

bool apply_ethernet(const Settings &settings);
bool apply_wlan(const Settings &settings, const std::vector<Radio> &radios);
bool apply_cellular(const Settings &settings);
// All three, then a network reload.
bool apply_all(const Settings &settings, const std::vector<Radio> &radios);

// The interface name of a Wi-Fi element ("wlan" + phy + mode name).
std::string wlan_interface_name(const std::string &phy, int mode);
// The section suffix of a modem: its letters and digits, at most 15.
std::string cellular_suffix(const std::string &modem);

} // namespace netman
