#include "startup.h"

#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <json-c/json.h>

namespace {

// In this order; the loader reports each missing one.
constexpr const char *kRequiredKeys[] = {
    "listen_port",      "log_level",        "log_file",
    "distridb_sql_dir", "distridb_log_dir", "ota_ipc_file",
    "ota_version_file", "ota_state_file",   "log_sdcard_helper_enable",
};

constexpr const char *kDecisionBoundKey = "decision_bound_ms";
// A code older than a minute has lost its person at the door anyway.
constexpr int64_t kMaxDecisionBoundMs = 60000;

// Whether the file names the key: an optional setting may be absent, and the
// store's getters report every absent key as an error.
bool names_key(const char *path, const char *key) {
    tul::JsonPtr document(json_object_from_file(path));
    return document && json_object_is_type(document.get(), json_type_object) &&
           json_object_object_get_ex(document.get(), key, nullptr);
}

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

int64_t startup_decision_bound_ms(const char *path) {
    int64_t bound = kStartupDefaultDecisionBoundMs;
    if (path != nullptr && names_key(path, kDecisionBoundKey)) {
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
