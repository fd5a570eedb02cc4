// The daemon's first steps: arguments, configuration and logging.
#include "startup.h"

#include <libtul/config.h>
#include <libtul/handles.hpp>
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

// An optional key: the configuration getters report every absent key as
// an error, so these are looked up in the file itself.
json_object *optional_key(json_object *config, const char *key, json_type type) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(config, key, &value))
        return nullptr;
    if (!json_object_is_type(value, type)) {
        tul_log_warning("CONFIG", "Ignoring '%s': not of its type\n", key);
        return nullptr;
    }
    return value;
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
    tul_log_error(tag, "%s", message);
    return 1;
}

StartupEventlogQueue startup_eventlog_queue(const char *path) {
    tul::JsonPtr config(json_object_from_file(path));
    std::string file;
    if (json_object *value = optional_key(config.get(), "eventlog_queue_file", json_type_string))
        file = json_object_get_string(value);
    if (file.empty()) {
        // Beside the daemon's other state.
        std::string state = tul_config_get_string("ota_state_file");
        std::string::size_type slash = state.rfind('/');
        file = (slash == std::string::npos ? std::string(".") : state.substr(0, slash)) + "/orvo-eventlog-queue.db";
    }
    std::int64_t entries = kQueueEntries, bytes = kQueueBytes;
    if (json_object *value = optional_key(config.get(), "eventlog_queue_max_entries", json_type_int))
        entries = json_object_get_int64(value) > 0 ? json_object_get_int64(value) : entries;
    if (json_object *value = optional_key(config.get(), "eventlog_queue_max_bytes", json_type_int))
        bytes = json_object_get_int64(value) > 0 ? json_object_get_int64(value) : bytes;
    return {file, entries, bytes};
}

int64_t startup_decision_bound_ms(const char *path) {
    int64_t bound = kStartupDefaultDecisionBoundMs;
    tul::JsonPtr config(path != nullptr ? json_object_from_file(path) : nullptr);
    if (json_object *found = optional_key(config.get(), kDecisionBoundKey, json_type_int)) {
        const int64_t value = json_object_get_int64(found);
        if (value >= 1 && value <= kMaxDecisionBoundMs)
            bound = value;
        else
            tul_log_warning("SYSTEM", "Ignoring '%s' %lld (1 to %lld), using %lld\n", kDecisionBoundKey,
                            static_cast<long long>(value), static_cast<long long>(kMaxDecisionBoundMs),
                            static_cast<long long>(bound));
    }
    return bound;
}
