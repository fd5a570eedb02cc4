// What the controller does to the machine it runs on: reboot, restart of
// this daemon, the clock and the time zone.
#include "system_commands.h"

#include <libtul/uci_store.h>

#include <libtul/log.h>
#include <libtul/system.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr int64_t kCommandTimeoutMs = 30000;
constexpr std::size_t kTimezoneLimit = 64;
constexpr std::size_t kZonenameLimit = 256;

std::atomic<system_exit_fn> exit_override{nullptr};

bool run(std::initializer_list<const char *> args) {
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    return tul_system_run(argv.data(), nullptr, 0, kCommandTimeoutMs, nullptr);
}

std::string init_script(const char *name) {
    const char *dir = std::getenv("ORVO_INIT_D_DIR");
    std::string path = dir && *dir ? dir : "/etc/init.d";
    return path + "/" + name;
}

// "%02d/%02d/%04d %02d:%02d:%02d" in local time.
std::string local_time_string(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&when, &local) == nullptr)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace

bool system_reboot_board() {
    tul_log_info("SYSTEM", "Rebooting board\n");
    tul_log_flush();
    ::sync();
    if (!run({"reboot"})) {
        tul_log_error("SYSTEM", "Could not reboot the board\n");
        return false;
    }
    return true;
}

void system_set_exit(system_exit_fn exit_fn) { exit_override = exit_fn; }

void system_restart_daemon() {
    tul_log_info("SYSTEM", "Stopping orvo access control so the watchdog can restart it.\n");
    if (system_exit_fn fn = exit_override.load()) {
        fn(0);
        return;
    }
    tul_log_flush();
    std::fflush(nullptr);
    // Other threads still run: no static destructor may pull their state away.
    ::_exit(0);
}

bool system_set_datetime(int64_t seconds) {
    // Built in place: g++ 12 at -O3 warns falsely of overlap for "@" + text.
    std::string at = std::to_string(seconds);
    at.insert(at.begin(), '@');
    if (!run({"date", "-u", "-s", at.c_str()})) {
        tul_log_error("DATETIME", "Could not set the date and time to %lld\n", static_cast<long long>(seconds));
        return false;
    }
    if (!run({"hwclock", "-w"}))
        tul_log_error("DATETIME", "Could not write the hardware clock\n");
    tul_log_info("DATETIME", "New date and time set to %s\n", local_time_string(seconds).c_str());
    return true;
}

bool system_apply_timezone(const char *timezone, const char *zonename) {
    if (timezone == nullptr || zonename == nullptr)
        return false;
    if (!uci_store_set("system", "@system[0]", "timezone", timezone) ||
        !uci_store_set("system", "@system[0]", "zonename", zonename))
        return false;
    const std::string script = init_script("system");
    if (!run({script.c_str(), "restart"}))
        tul_log_error("DATETIME", "Could not restart the system service\n");
    std::string applied_timezone;
    std::string applied_zonename;
    if (!uci_store_get("system", "@system[0]", "timezone", kTimezoneLimit, &applied_timezone) ||
        !uci_store_get("system", "@system[0]", "zonename", kZonenameLimit, &applied_zonename))
        return false;
    tul_log_info("DATETIME", "Timezone set to '%s' with zone name '%s'\n", applied_timezone.c_str(),
                 applied_zonename.c_str());
    return true;
}
