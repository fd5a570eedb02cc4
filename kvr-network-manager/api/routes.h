#pragma once

// The REST interface of the network manager.
#include "cellular/watchdog.h"
#include "store/settings.h"
#include "wlan/radios.h"
#include "wlan/scanner.h"

#include <string>
#include <vector>

namespace netman {

struct Service {
    SettingsStore *store = nullptr;
    Scanner *scanner = nullptr; // may be null
    Watchdog *watchdog = nullptr; // may be null
    std::vector<Radio> radios;
    std::vector<std::string> ethernet_ports;
};

// Registers the routes and the guard; the service outlives the server.
void routes_register(Service *service);

// The status answer of GET /network/system (no secrets in it).
json_object *status_answer(const Service &service);

} // namespace netman
