// kvr-connector: keeps the platform's remote-access tunnel to the local web
// interface up, or (setnbflag) switches the cloud connection flag.
#include "config/settings.h"
#include "cycle/cycle.h"
#include "flag/flag.h"
#include "log/logger.h"
#include "tunnel/signals.h"
#include "tunnel/ssh.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "setnbflag") == 0)
        return connector::flag_set(argv[0], argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <configfile> or %s setnbflag true/false\n", argv[0], argv[0]);
        return 1;
    }
    const std::optional<connector::Settings> settings = connector::settings_load(argv[1]);
    if (!settings) {
        std::fprintf(stderr, "The application configuration could not be loaded\n");
        return 1;
    }
    connector::log_setup(settings->loglevel, settings->logfile);
    connector::signals_install();
    connector::ssh_kill_previous(*settings);
    const int status = connector::cycle_run(*settings);
    connector::log_close();
    return status;
}
