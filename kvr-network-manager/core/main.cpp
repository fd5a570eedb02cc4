// kvr-network-manager: keeps the wanted Ethernet, Wi-Fi and cellular
// settings, writes them into the system settings, scans for access points,
// watches the modems and serves its REST interface.
#include "api/guard.h"
#include "api/routes.h"
#include "apply/uci_apply.h"
#include "cellular/watchdog.h"
#include "core/startup.h"
#include "store/settings.h"
#include "system/platform.h"
#include "wlan/radios.h"
#include "wlan/scanner.h"

#include <libtul/log.h>
#include <libtul/serv.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        tul_log_error("SYSTEM", "Usage: %s <configfile>\n", argv[0]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netman::Startup startup;
    if (!netman::startup_load_config(argv[1], startup))
        return 1;
    netman::startup_detect_hardware(startup);
    netman::SettingsStore store;
    store.load(startup.store_path);
    netman::Service service;
    service.store = &store;
    service.ethernet_ports = startup.ethernet_ports;
    service.radios = netman::startup_detect_radios();
    netman::apply_all(store.snapshot(), service.radios);
    auto scanner = netman::startup_scanner(startup);
    scanner->start();
    service.scanner = scanner.get();
    auto watchdog = netman::startup_watchdog(store);
    service.watchdog = watchdog.get();
    netman::guard_set_check_url(startup.token_check_url);
    netman::routes_register(&service);
    return netman::startup_serve(startup) ? 0 : 1;
}
