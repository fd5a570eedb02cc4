/*
 * Lists up to four radios from sysfs, each with the device path cut from its link target.
 */
#include "radios.h"

#include "system/platform.h"

#include <unistd.h>

namespace netman {

// For example, "../../devices/platform/a.pcie/pci0/ieee80211/phy0" loses its end from "/ieee80211"
// on, then everything through ".pcie/", and "pci0" is left.
std::string radio_device_path(const std::string &link_target) {
    std::string path = link_target;
    if (const auto at = path.find("/ieee80211"); at != std::string::npos)
        path.erase(at);
    if (const auto at = path.find(".pcie/"); at != std::string::npos)
        path.erase(0, at + 6);
    // The link is relative to /sys/class/ieee80211; the settings name the
    // device below /sys/devices.
    for (const std::string prefix : {"../../devices/", "/sys/devices/"})
        if (path.rfind(prefix, 0) == 0)
            path.erase(0, prefix.size());
    return path;
}

std::vector<Radio> wlan_radios() {
    std::vector<Radio> radios;
    const std::string dir = platform().sysfs + "/class/ieee80211";
    for (const std::string &phy : directory_entries(dir)) {
        char target[512] = {};
        // readlink() adds no NUL, hence the length; a failure gives an empty path but keeps the
        // radio.
        const ssize_t n = readlink((dir + "/" + phy).c_str(), target, sizeof target - 1);
        radios.push_back(Radio{phy, n > 0 ? radio_device_path(std::string(target, static_cast<size_t>(n))) : ""});
        if (radios.size() == 4)
            break;
    }
    return radios;
}

} // namespace netman
