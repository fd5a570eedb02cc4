#pragma once

// What the client operations and the sync step share. Every function here
// expects the client lock to be held.

#include "send_queue.h"

#include <mqtt/mqtt_client.h>

#include <cstdint>

namespace mqtt_detail {

std::int64_t client_now(const mqtt_client &client);

// Packs with `pack(buffer, size)` into the free space, compacting the queue
// once when it does not fit, and records the packet. Failures become the
// error state.
template <typename Pack>
int queue_packet(mqtt_client &client, std::uint8_t control_type, std::uint16_t packet_id, Pack &&pack) {
    mqtt_send_queue &queue = client.queue;
    int length = pack(queue_free_start(queue), queue_free_size(queue));
    if (length == 0) {
        queue_compact(queue);
        length = pack(queue_free_start(queue), queue_free_size(queue));
        if (length == 0)
            length = MQTT_ERROR_SEND_BUFFER_IS_FULL;
    }
    if (length < 0) {
        client.error = length;
        return length;
    }
    queue_push(queue, static_cast<std::size_t>(length), control_type, packet_id);
    return MQTT_OK;
}

} // namespace mqtt_detail
