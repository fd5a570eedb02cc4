/*
 * Provides the daemon's first steps, which depend on each other. The required keys are declared
 * before the file is loaded, and logging takes its level and file from the loaded configuration.
 */
#include "startup.h"

#include <libtul/config.h>
#include <libtul/log.h>

namespace {

// In this order; the loader reports each missing one.
constexpr const char *kRequiredKeys[] = {
    "listen_port",      "log_level",        "log_file",
    "distridb_sql_dir", "distridb_log_dir", "ota_ipc_file",
    "ota_version_file", "ota_state_file",   "log_sdcard_helper_enable",
};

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
