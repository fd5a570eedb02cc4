// kvrnd: lets the modules of one network find each other by host name and
// by device class and type. The steps below are the start-up order.
#include "core/app.h"
#include "discovery/discovery.h"
#include "identity/local_identity.h"
#include "net/interfaces.h"
#include "net/listener.h"
#include "rest/routes.h"

#include <libtul/log.h>

int main(int argc, char **argv) {
    if (!app_check_arguments(argc, argv))
        return 1;
    if (!app_load_configuration(argv[1]))
        return 1;
    LocalHost local;
    if (!local_identity_resolve(app_identity_overrides(), local))
        return 1;
    tul_log_info("KVRND", "Local hostname: '%s', serial number: '%s'\n", local.name.c_str(), local.serialno.c_str());

    // Repeat ids come from the system's random source, so nothing is seeded.
    static Discovery discovery(local, {broadcast_targets_now, broadcast_send});
    if (!listener_start([](std::string_view text) { discovery.receive(text); }))
        return 1;
    routes_register(discovery, local);
    return app_serve();
}
