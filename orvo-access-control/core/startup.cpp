// The daemon's first steps: arguments, configuration and logging.
#include "startup.h"

#include <libnimbra-api/network.h>
#include <libtul/config.h>
#include <libtul/log.h>

#include <cstdint>
#include <string>

namespace {

// In this order; the loader reports each missing one.
constexpr const char *kRequiredKeys[] = {
    "listen_port",      "log_level",        "log_file",
    "distridb_sql_dir", "distridb_log_dir", "ota_ipc_file",
    "ota_version_file", "ota_state_file",   "log_sdcard_helper_enable",
};

constexpr std::int64_t kQueueEntries = 10000;
constexpr std::int64_t kQueueBytes = 4 * 1024 * 1024;

// A positive optional integer, or the default when the key is absent (the
// getters report an absent key as an error) or not above 0.
std::int64_t positive_or(const char *key, std::int64_t fallback) {
    if (!tul_config_has_key(key))
        return fallback;
    const std::int64_t value = tul_config_get_int(key);
    return value > 0 ? value : fallback;
}

constexpr const char *kDecisionBoundKey = "decision_bound_ms";
// A code older than a minute has lost its person at the door anyway.
constexpr int64_t kMaxDecisionBoundMs = 60000;

} // namespace

bool startup_check_arguments(int argc, char **argv) {
    if (argc == 2)
        return true;
    tul_log_error("SYSTEM", "Usage: %s <configfile>\n", argc > 0 ? argv[0] : "orvo-access-control");
    return false;
}

bool startup_load_configuration(const char *path) {
    for (const char *key : kRequiredKeys)
        tul_config_set_required_key(key);
    return tul_config_load(path);
}

void startup_setup_logging() {
    tul_log_setup(tul_config_get_string("log_level"), tul_config_get_string("log_file"));
}

int startup_fail(const char *tag, const char *message) {
    // The message goes through "%s", so a percent sign in it is not taken for a format.
    tul_log_error(tag, "%s", message);
    return 1;
}

StartupEventlogQueue startup_eventlog_queue() {
    std::string file;
    if (tul_config_has_key("eventlog_queue_file"))
        file = tul_config_get_string("eventlog_queue_file");
    if (file.empty()) {
        // Beside the daemon's other state.
        std::string state = tul_config_get_string("ota_state_file");
        std::string::size_type slash = state.rfind('/');
        file = (slash == std::string::npos ? std::string(".") : state.substr(0, slash)) + "/orvo-eventlog-queue.db";
    }
    return {file, positive_or("eventlog_queue_max_entries", kQueueEntries),
            positive_or("eventlog_queue_max_bytes", kQueueBytes)};
}

int64_t startup_decision_bound_ms() {
    int64_t bound = kStartupDefaultDecisionBoundMs;
    if (tul_config_has_key(kDecisionBoundKey)) {
        const int64_t value = tul_config_get_int(kDecisionBoundKey);
        if (value >= 1 && value <= kMaxDecisionBoundMs)
            bound = value;
        else
            tul_log_warning("SYSTEM", "Ignoring '%s' %lld (1 to %lld), using %lld\n", kDecisionBoundKey,
                            static_cast<long long>(value), static_cast<long long>(kMaxDecisionBoundMs),
                            static_cast<long long>(bound));
    }
    return bound;
}

void startup_cloud_platform() {
    std::string host, ca_file;
    if (tul_config_has_key("cloud_platform_host"))
        host = tul_config_get_string("cloud_platform_host");
    if (tul_config_has_key("cloud_platform_ca_file"))
        ca_file = tul_config_get_string("cloud_platform_ca_file");
    if (host.empty() && ca_file.empty())
        return;
    nb_network_set_platform(host.empty() ? nullptr : host.c_str(), ca_file.empty() ? nullptr : ca_file.c_str());
    tul_log_info("SYSTEM", "Cloud platform '%s'%s%s\n", host.empty() ? NB_DEFAULT_PLATFORM_HOST : host.c_str(),
                 ca_file.empty() ? "" : " trusted through ", ca_file.c_str());
}
