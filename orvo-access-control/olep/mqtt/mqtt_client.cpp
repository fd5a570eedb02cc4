// The operations that set the client up and queue packets.
#include "client_internal.h"

#include <chrono>

namespace mqtt_detail {

// The cast drops fractions of a second, 1.9 s becoming 1, so an interval between two readings can
// be off by almost a second.
std::int64_t client_now(const mqtt_client &client) {
    if (client.clock != nullptr)
        return client.clock(client.clock_context);
    // Intervals only: a clock that the module's own date commands can move
    // would resend everything or stop the keep-alive.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace mqtt_detail

using namespace mqtt_detail;

extern "C" {

void mqtt_client_init(mqtt_client *client, mqtt_reconnect_callback reconnect_callback, void *reconnect_state,
                      mqtt_publish_callback publish_callback, void *publish_context) {
    client->socket = -1;
    client->packet_id_state = 0;
    client->keep_alive = 0;
    client->time_of_last_send = 0;
    client->error = MQTT_ERROR_INITIAL_RECONNECT;
    client->response_timeout = 30;
    client->publish_callback = publish_callback;
    client->publish_context = publish_context;
    client->reconnect_callback = reconnect_callback;
    client->reconnect_state = reconnect_state;
    client->clock = nullptr;
    client->clock_context = nullptr;
    client->session = 0;
    client->recv_buffer = mqtt_recv_buffer{};
    client->queue = mqtt_send_queue{};
    client->reconnect_hold = nullptr;
}

void mqtt_client_reinit(mqtt_client *client, int socket, void *send_buffer, std::size_t send_size, void *recv_buffer,
                        std::size_t recv_size) {
    client->socket = socket;
    ++client->session;
    queue_reset(client->queue, send_buffer, send_size);
    client->recv_buffer = mqtt_recv_buffer{static_cast<std::uint8_t *>(recv_buffer), recv_buffer ? recv_size : 0, 0, 0};
    client->error =
        send_buffer != nullptr && recv_buffer != nullptr ? MQTT_ERROR_CONNECT_NOT_CALLED : MQTT_ERROR_NULLPTR;
}

int mqtt_client_connect(mqtt_client *client, const char *client_id, const char *will_topic, const void *will_message,
                        std::size_t will_message_size, const char *user_name, const char *password,
                        std::uint8_t connect_flags, std::uint16_t keep_alive) {
    client->keep_alive = keep_alive;
    if (client->error != MQTT_OK && client->error != MQTT_ERROR_CONNECT_NOT_CALLED)
        return client->error;
    // Set before packing because queue_packet writes the error state only on failure. Such a
    // failure stays there, and a second connect without a reinit returns it.
    client->error = MQTT_OK;
    const int result = queue_packet(*client, MQTT_CONTROL_CONNECT, 0, [&](std::uint8_t *buffer, std::size_t size) {
        return mqtt_pack_connect(buffer, size, client_id, will_topic, will_message, will_message_size, user_name,
                                 password, connect_flags, keep_alive);
    });
    if (result != MQTT_OK)
        return result;
    // Only a connection that is set up lets the other threads in; after a
    // failure the reconnect callback still holds the lock for its next try.
    if (std::unique_lock<std::mutex> *hold = client->reconnect_hold) {
        // Cleared while the lock is still held; after the unlock another thread may already be
        // using the client.
        client->reconnect_hold = nullptr;
        hold->unlock();
    }
    return MQTT_OK;
}

int mqtt_client_publish(mqtt_client *client, const char *topic, const void *payload, std::size_t payload_size,
                        std::uint8_t flags) {
    return mqtt_client_publish_in_session(client, topic, payload, payload_size, flags, nullptr);
}

int mqtt_client_publish_in_session(mqtt_client *client, const char *topic, const void *payload,
                                   std::size_t payload_size, std::uint8_t flags, std::uint32_t *session) {
    std::lock_guard<std::mutex> guard(client->lock);
    const std::uint16_t packet_id = next_packet_id(client->packet_id_state, client->queue);
    if (client->error != MQTT_OK)
        return client->error;
    const int result =
        queue_packet(*client, MQTT_CONTROL_PUBLISH, packet_id, [&](std::uint8_t *buffer, std::size_t size) {
            return mqtt_pack_publish(buffer, size, topic, packet_id, payload, payload_size, flags);
        });
    if (result == MQTT_OK && session != nullptr)
        *session = client->session;
    return result;
}

int mqtt_client_subscribe(mqtt_client *client, const char *topic_filter, int max_qos) {
    std::lock_guard<std::mutex> guard(client->lock);
    const std::uint16_t packet_id = next_packet_id(client->packet_id_state, client->queue);
    if (client->error != MQTT_OK)
        return client->error;
    const mqtt_topic_filter filter{topic_filter, static_cast<std::uint8_t>(max_qos)};
    // The local filter is enough because packing finishes before this call returns; the filter
    // text is copied into the send buffer.
    return queue_packet(*client, MQTT_CONTROL_SUBSCRIBE, packet_id, [&](std::uint8_t *buffer, std::size_t size) {
        return mqtt_pack_subscribe(buffer, size, packet_id, &filter, 1);
    });
}

bool mqtt_client_ready(mqtt_client *client) {
    std::lock_guard<std::mutex> guard(client->lock);
    // The acknowledged records may have been compacted away; what counts is
    // that none is still waiting.
    return client->error == MQTT_OK && client->queue.buffer != nullptr &&
           queue_find_incomplete(client->queue, MQTT_CONTROL_CONNECT) == nullptr &&
           queue_find_incomplete(client->queue, MQTT_CONTROL_SUBSCRIBE) == nullptr;
}

int mqtt_client_ping(mqtt_client *client) {
    std::lock_guard<std::mutex> guard(client->lock);
    if (client->error != MQTT_OK)
        return client->error;
    // Like CONNECT, a PINGREQ carries no packet identifier, so its record gets 0.
    return queue_packet(*client, MQTT_CONTROL_PINGREQ, 0,
                        [](std::uint8_t *buffer, std::size_t size) { return mqtt_pack_pingreq(buffer, size); });
}

} // extern "C"
