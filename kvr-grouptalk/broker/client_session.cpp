// What each MQTT packet of a local client does, and the broker's answer.
#include "broker/client_session.h"

#include "broker/client_server.h"
#include "broker/grouptalk_publish.h"
#include "broker/system_topics.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace mqtt = gtalk::mqtt;

namespace {

constexpr const char *kTag = "CLIENT-SERVER";
// Granted means QoS 0 whatever the client asked for, matching encode_publish, which produces only
// QoS 0.
constexpr uint8_t kGranted = 0x00;
constexpr uint8_t kFailure = 0x80;

bool send(Client &client, std::string bytes) {
    return client_send(client, std::make_shared<const std::string>(std::move(bytes)));
}

bool on_connect(Client &client, const mqtt::Packet &packet) {
    mqtt::Connect connect;
    if (!mqtt::parse_connect(packet, connect))
        return false;
    // An unknown level ends the connection before any CONNACK is queued.
    if (connect.level < 3 || connect.level > 5) {
        tul_log_error(kTag, "Connect packet protocol version %02X is unknown\n", connect.level);
        return false;
    }
    tul_log_info(kTag, "Got connect from client '%.*s'\n", static_cast<int>(connect.client_id.size()),
                 connect.client_id.data());
    return send(client, mqtt::encode_connack(0, 0));
}

bool on_publish(BrokerContext &context, Client &client, const mqtt::Packet &packet) {
    mqtt::Publish publish;
    if (!mqtt::parse_publish(packet, publish))
        return false;
    if (is_system_topic(publish.topic)) {
        // Answers go straight to the client that asked, whether or not it subscribed to the reply
        // topic. The lambda holds a reference to the client, so it must not be kept beyond this
        // request.
        const auto reply = [&client](std::string_view topic, std::span<const uint8_t> payload) {
            auto bytes = std::make_shared<std::string>();
            return mqtt::encode_publish(*bytes, topic, payload) && client_send(client, bytes);
        };
        return system_request(context, publish.topic, publish.payload, reply);
    }
    return grouptalk_publish(context, publish.topic, publish.payload);
}

bool on_subscribe(Client &client, const mqtt::Packet &packet) {
    mqtt::Subscribe subscribe;
    if (!mqtt::parse_subscribe(packet, subscribe))
        return false;
    // One return code per filter, in the order of the request, because the client matches them by
    // position. Three filters with the second out of memory give 00 80 00, and the connection
    // stays open.
    std::vector<uint8_t> codes;
    codes.reserve(subscribe.filters.size());
    for (const mqtt::Subscription &subscription : subscribe.filters) {
        try {
            // Copies the text out of the packet. A repeated filter is stored again, which does not
            // cause double delivery.
            client.subscriptions.emplace_back(subscription.filter);
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory for the new client topic (%d): %s\n", ENOMEM, strerror(ENOMEM));
            codes.push_back(kFailure);
            continue;
        }
        tul_log_debug(kTag, "Added '%s' to the subscription list\n", client.subscriptions.back().c_str());
        codes.push_back(kGranted);
    }
    return send(client, mqtt::encode_suback(subscribe.packet_id, codes));
}

bool on_unsubscribe(Client &client, const mqtt::Packet &packet) {
    mqtt::Unsubscribe unsubscribe;
    if (!mqtt::parse_unsubscribe(packet, unsubscribe))
        return false;
    for (std::string_view filter : unsubscribe.filters) {
        // Removes every equal entry, so one UNSUBSCRIBE undoes any number of subscriptions to the
        // same topic. An unknown filter is still acknowledged.
        const size_t removed = std::erase(client.subscriptions, filter);
        if (removed > 0)
            tul_log_debug(kTag, "Removed '%.*s' from the subscription list\n", static_cast<int>(filter.size()),
                          filter.data());
    }
    return send(client, mqtt::encode_unsuback(unsubscribe.packet_id));
}

} // namespace

bool client_session_handle(BrokerContext &context, Client &client, const mqtt::Packet &packet) {
    switch (packet.type()) {
    case mqtt::kConnect:
        return on_connect(client, packet);
    case mqtt::kPublish:
        return on_publish(context, client, packet);
    case mqtt::kSubscribe:
        return on_subscribe(client, packet);
    case mqtt::kUnsubscribe:
        return on_unsubscribe(client, packet);
    case mqtt::kPingreq:
        return send(client, mqtt::encode_pingresp());
    // Types without a case, DISCONNECT among them, end the connection.
    default:
        tul_log_error(kTag, "MQTT packet handler not implemented\n");
        return false;
    }
}
