#pragma once

// The send queue inside the owner's send buffer: packed packets upward from
// the start, one record per packet downward from the end.

#include <mqtt/mqtt_client.h>

#include <cstddef>
#include <cstdint>

namespace mqtt_detail {

void queue_reset(mqtt_send_queue &queue, void *buffer, std::size_t size);

// Where the next packet is packed, and how many bytes it may take: the gap
// between the packed data and the records, less the room of its own record.
std::uint8_t *queue_free_start(const mqtt_send_queue &queue);
std::size_t queue_free_size(const mqtt_send_queue &queue);

// Index 0 is the oldest packet.
mqtt_queued_packet &queue_at(const mqtt_send_queue &queue, std::size_t index);

// Records the packet just packed at queue_free_start, unsent.
void queue_push(mqtt_send_queue &queue, std::size_t packet_size, std::uint8_t control_type, std::uint16_t packet_id);

// Drops the complete packets older than the oldest incomplete one; an
// all-complete queue becomes empty.
void queue_compact(mqtt_send_queue &queue);

// The oldest record of the type with that identifier, whatever its state.
mqtt_queued_packet *queue_find(const mqtt_send_queue &queue, std::uint8_t control_type, std::uint16_t packet_id);
// The oldest record of the type that is not complete.
mqtt_queued_packet *queue_find_incomplete(const mqtt_send_queue &queue, std::uint8_t control_type);

bool queue_holds_id(const mqtt_send_queue &queue, std::uint16_t packet_id);

// Steps the identifier generator past every identifier the queue holds.
std::uint16_t next_packet_id(std::uint16_t &state, const mqtt_send_queue &queue);

} // namespace mqtt_detail
