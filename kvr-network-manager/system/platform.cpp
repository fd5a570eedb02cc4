/*
 * Keeps the board's paths and delays in one shared object, reads small system files and
 * directories, and runs the network init script in the background. The environment overrides edit
 * that object in place without a lock, so they have to come before other threads read it. Reload
 * and restart both go through one helper, where a flag for each verb folds a burst of calls into a
 * single delayed run. Failed reads give an empty result instead of an error.
 */
#include "platform.h"

#include <libtul/log.h>
#include <libtul/system.h>
#include <libtul/uci_store.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace netman {
namespace {

constexpr const char *kTag = "SYSCONFIG";
constexpr int64_t kCommandTimeoutMs = 60000;

// One pending run per verb: changes in a burst share one reload.
std::atomic<bool> reload_pending{false}, restart_pending{false};

void run_later(const char *verb, int64_t delay_ms, std::atomic<bool> &pending) {
    // The first caller finds false and starts the thread; later ones find true and leave, as the
    // waiting run covers them. With a delay of 2000 ms, reloads asked for at 0, 500 and 1900 ms
    // give one run at about 2000.
    if (pending.exchange(true))
        return;
    const std::string program = platform().network_init;
    try {
        std::thread([program, verb, delay_ms, &pending] {
            tul_system_sleep_ms(delay_ms);
            // Cleared before the script starts, not after it: a change made while it is running
            // may come too late for it and must be able to queue another run.
            pending = false;
            const char *argv[] = {program.c_str(), verb, nullptr};
            int status = 0;
            if (!tul_system_run(argv, nullptr, 0, kCommandTimeoutMs, &status))
                tul_log_error(kTag, "Could not %s the network (%d)\n", verb, status);
        }).detach();
    } catch (const std::exception &) {
        // Without this reset, a thread that could not be created would leave the flag set and
        // block later runs of this verb.
        pending = false;
        tul_log_error(kTag, "Could not start the network %s\n", verb);
    }
}

} // namespace

Platform &platform() {
    static Platform p;
    return p;
}

void platform_from_environment() {
    if (const char *root = std::getenv("KVR_NM_SYSFS_ROOT"); root && *root)
        platform().sysfs = root;
    if (const char *root = std::getenv("KVR_NM_PROC_ROOT"); root && *root)
        platform().proc = root;
}

std::string system_hostname() {
    std::string name;
    UciEdit system("system");
    if (system.get("@system[0]", "hostname", &name) && !name.empty())
        return name;
    // Zero-filled and one byte longer than the size passed on, so a name that fills it still ends
    // in a null byte.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) == 0)
        return buffer;
    return "OpenWrt";
}

std::string read_small_file(const std::string &path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    // Cuts the buffer to the bytes that arrived; a short file would otherwise carry trailing null
    // bytes up to the limit.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::vector<std::string> directory_entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void network_reload() { run_later("reload", platform().reload_delay_ms, reload_pending); }
void network_restart() { run_later("restart", platform().restart_delay_ms, restart_pending); }

} // namespace netman
