// kvr-ota-daemon: keeps the controller's software up to date from the OTA
// service and reports its progress in the state file the access-control
// daemon reads.
#include "settings/settings.h"
#include "state/state_file.h"
#include "update/updater.h"

#include <libtul/log.h>
#include <libtul/system.h>

#include <curl/curl.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <configfile>\n", argv[0]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    otad::SettingsSource settings(argv[1]);
    if (!settings.load()) {
        std::fprintf(stderr, "The application config could not be loaded, exiting\n");
        return 1;
    }
    const otad::Settings &first = settings.current();
    tul_log_setup(first.loglevel.c_str(), first.logfile.c_str());
    tul_log_info("OTA", "Starting Nimbra OTA client\n");
    otad::StateFile state(first.ipc_file);
    if (!state.open(otad::version_file_read(first.version_file)) || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        tul_log_error("OTA", "Could not initialize the OTA module\n");
        return 1;
    }
    otad::Updater updater(settings, state);
    for (;;) {
        if (!updater.step())
            tul_system_sleep_ms(1000);
    }
}
