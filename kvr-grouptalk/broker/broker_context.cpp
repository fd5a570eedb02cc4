// The context the broker's packet handlers act on: stores, identity,
// local delivery and the links to the members.
#include "broker/broker_context.h"

#include "broker/client_list.h"
#include "mesh/member_mesh.h"

BrokerContext &broker_context() {
    static BrokerContext context{
        namespace_store(),
        member_store(),
        identity(),
        [](std::string_view topic, std::span<const uint8_t> payload) { client_list().deliver(topic, payload); },
        [](const std::string &hostname, std::span<const uint8_t> packet) {
            return member_mesh_send(hostname, packet);
        },
    };
    return context;
}
