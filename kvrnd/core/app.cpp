// Command line, configuration, logging and the REST server.
#include "core/app.h"

#include <libtul/config.h>
#include <libtul/log.h>
#include <libtul/serv.h>

bool app_check_arguments(int argc, char **argv) {
    if (argc == 2)
        return true;
    tul_log_error("SYSTEM", "Usage: %s <configfile>\n", argc > 0 ? argv[0] : "kvrnd");
    return false;
}

bool app_load_configuration(const char *path) {
    for (const char *key : {"listen_port", "loglevel", "logfile"})
        tul_config_set_required_key(key);
    if (!tul_config_load(path))
        return false;
    tul_log_setup(tul_config_get_string("loglevel"), tul_config_get_string("logfile"));
    return true;
}

IdentityOverrides app_identity_overrides() {
    return {tul_config_get_string("device_type"), tul_config_get_string("device_id"),
            tul_config_get_string("device_serialno")};
}

int app_serve() {
    tul_serv_set_loopback_only(true);
    const int64_t port = tul_config_get_int("listen_port");
    return tul_serv_start(static_cast<uint16_t>(port), false) ? 0 : 1;
}
