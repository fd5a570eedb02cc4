// kvr-grouptalk: the group messaging daemon of one module. The order of the
// steps below is the start-up order; each step is owned by its subsystem.
#include "broker/client_server.h"
#include "core/app.h"
#include "core/config.h"
#include "crypto/namespace_store.h"
#include "identity/identity.h"
#include "members/member_changes.h"
#include "members/member_store.h"
#include "mesh/member_mesh.h"
#include "broker/broker_context.h"
#include "relay/broker_link.h"
#include "relay/member_resolve.h"

#include <cstdint>

namespace {

// Brings the daemon up in a fixed order and then hands control to the event loop. A step that
// fails ends the process with status 1, so each later step can rely on the earlier ones: the
// configuration is loaded before any key is read, and the loop exists before signals, servers and
// broker link attach to it. This helper narrows a configured integer to a 16-bit port; an absent
// key gives 0.
uint16_t port(const char *key) { return static_cast<uint16_t>(config_get_int(key)); }

} // namespace

int main(int argc, char **argv) {
    if (!app_check_arguments(argc, argv))
        return 1;
    if (!app_load_configuration(argv[1]))
        return 1;
    app_setup_logging();
    app_setup_identity();
    identity_log();

    uv_loop_t *loop = app_loop_create();
    if (loop == nullptr)
        return 1;
    if (!app_signals_install(loop))
        return 1;
    // Both servers are set up before the stores are loaded. Callbacks on this loop run only once
    // app_run turns it, when the stores are in place.
    if (!member_server_start(loop, port("member-port")))
        return 1;
    if (!client_server_start(loop, port("client-port")))
        return 1;
    if (!namespace_store_start(config_get_string("namespace-db")))
        return app_fail("CRYPTO-NAMESPACE", "Could not initialize the crypto namespaces, exiting application\n");
    if (!member_store_start(config_get_string("member-db")))
        return app_fail("MEMBER-STORE", "Could not initialize the member store, exiting application\n");
    member_store_forget_unless_provisioned();
    member_resolve_set_ipv6(config_get_bool("ipv6_enabled"));
    member_mesh_set_ping_timeout(config_get_int("member-ping-timeout"));
    // Receiver and listener are registered before broker_link_start, so that the link has them
    // from its first message and its first change of state.
    broker_link_set_receiver(member_mesh_relay_receive);
    broker_link_set_online_listener([](bool online) {
        member_mesh_relay_online(online);
        // The mesh hears of both directions, local subscribers only of going online. The length 2
        // covers the braces without the terminating NUL.
        if (online)
            broker_context().deliver("$SYS/broker/online", std::span(reinterpret_cast<const uint8_t *>("{}"), 2));
    });
    // "broker-ca-file": the authorities this installation trusts for its
    // broker (empty: the system's).
    if (!broker_link_start(loop, {config_get_string("broker-address"), port("broker-port"),
                                  config_get_string("broker-ca-file"), config_get_bool("ipv6_enabled")}))
        return app_fail("MEMBER-BROKER", "Could not initialize the member broker, exiting application\n");
    return app_run(loop);
}
