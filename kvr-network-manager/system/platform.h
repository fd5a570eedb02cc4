#pragma once

// Where the board's interfaces are read and which programs change them.
// Each has the board's path by default; tests and the demo point them
// elsewhere (KVR_NM_SYSFS_ROOT, KVR_NM_PROC_ROOT, the configuration).
#include <cstdint>
#include <string>
#include <vector>

namespace netman {

struct Platform {
    std::string sysfs = "/sys";
    std::string proc = "/proc";
    std::string network_init = "/etc/init.d/network";
    int64_t reload_delay_ms = 2000;
    int64_t restart_delay_ms = 500;
};

// Set once at start, read by every thread afterwards.
Platform &platform();
void platform_from_environment();

// The system host name: the settings' own, else the kernel's.
std::string system_hostname();
std::string read_small_file(const std::string &path, std::size_t limit = 4096);
// Entries of a directory, sorted; none when it cannot be read.
std::vector<std::string> directory_entries(const std::string &path);

// "/etc/init.d/network reload" (or "restart") on a short-lived thread after
// the delay, so that the answer goes out first.
void network_reload();
void network_restart();

} // namespace netman
