// The client's send queue, kept inside the owner's send buffer: packets
// upward from the start, one record per packet downward from the end.
#include "send_queue.h"

#include <cstring>
#include <new>

namespace mqtt_detail {

namespace {

constexpr std::size_t kRecordSize = sizeof(mqtt_queued_packet);

std::uint8_t *records_end(const mqtt_send_queue &queue) { return queue.buffer + queue.size; }

} // namespace

void queue_reset(mqtt_send_queue &queue, void *buffer, std::size_t size) {
    auto *start = static_cast<std::uint8_t *>(buffer);
    std::size_t usable = 0;
    if (start != nullptr) {
        // Records are placed as objects, so their end must be aligned for them.
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        const std::uintptr_t end = (address + size) & ~static_cast<std::uintptr_t>(alignof(mqtt_queued_packet) - 1);
        usable = end > address ? static_cast<std::size_t>(end - address) : 0;
    }
    queue = mqtt_send_queue{start, usable, 0, 0, 0};
}

std::uint8_t *queue_free_start(const mqtt_send_queue &queue) { return queue.buffer + queue.used; }

std::size_t queue_free_size(const mqtt_send_queue &queue) {
    const std::size_t gap = queue.size - queue.count * kRecordSize - queue.used;
    // If a record took 40 bytes, size 400 with 2 records and 100 bytes used would leave a gap of
    // 220 and 180 for the packet.
    return gap > kRecordSize ? gap - kRecordSize : 0;
}

mqtt_queued_packet &queue_at(const mqtt_send_queue &queue, std::size_t index) {
    return *(std::launder(reinterpret_cast<mqtt_queued_packet *>(records_end(queue))) - 1 - index);
}

void queue_push(mqtt_send_queue &queue, std::size_t packet_size, std::uint8_t control_type, std::uint16_t packet_id) {
    // The caller must have kept packet_size within queue_free_size, or this slot would overlap the
    // packed bytes.
    void *slot = records_end(queue) - (queue.count + 1) * kRecordSize;
    new (slot) mqtt_queued_packet{queue.used, packet_size, MQTT_QUEUED_UNSENT, 0, control_type, packet_id};
    queue.used += packet_size;
    ++queue.count;
}

void queue_compact(mqtt_send_queue &queue) {
    std::size_t first_kept = 0;
    while (first_kept < queue.count && queue_at(queue, first_kept).state == MQTT_QUEUED_COMPLETE)
        ++first_kept;
    if (first_kept == queue.count) {
        queue.used = 0;
        queue.count = 0;
        queue.complete = 0;
        return;
    }
    if (first_kept == 0)
        return;
    queue.complete = 0; // the first kept record is not complete
    const std::size_t shift = queue_at(queue, first_kept).start;
    std::memmove(queue.buffer, queue.buffer + shift, queue.used - shift);
    queue.used -= shift;
    const std::size_t kept = queue.count - first_kept;
    std::memmove(records_end(queue) - kept * kRecordSize, records_end(queue) - queue.count * kRecordSize,
                 kept * kRecordSize);
    queue.count = kept;
    for (std::size_t i = 0; i < kept; ++i)
        queue_at(queue, i).start -= shift;
}

mqtt_queued_packet *queue_find(const mqtt_send_queue &queue, std::uint8_t control_type, std::uint16_t packet_id) {
    for (std::size_t i = 0; i < queue.count; ++i) {
        mqtt_queued_packet &record = queue_at(queue, i);
        if (record.control_type == control_type && record.packet_id == packet_id)
            return &record;
    }
    return nullptr;
}

mqtt_queued_packet *queue_find_incomplete(const mqtt_send_queue &queue, std::uint8_t control_type) {
    for (std::size_t i = 0; i < queue.count; ++i) {
        mqtt_queued_packet &record = queue_at(queue, i);
        if (record.control_type == control_type && record.state != MQTT_QUEUED_COMPLETE)
            return &record;
    }
    return nullptr;
}

bool queue_holds_id(const mqtt_send_queue &queue, std::uint16_t packet_id) {
    for (std::size_t i = 0; i < queue.count; ++i)
        if (queue_at(queue, i).packet_id == packet_id)
            return true;
    return false;
}

std::uint16_t next_packet_id(std::uint16_t &state, const mqtt_send_queue &queue) {
    std::uint16_t value = state == 0 ? 163 : state;
    // A 16-bit shift register: 163 is odd, so it becomes 81 ^ 0xB400 = 0xB451. A nonzero value
    // never turns into 0, which MQTT forbids as an identifier.
    do {
        const bool out = (value & 1) != 0;
        value = static_cast<std::uint16_t>(value >> 1);
        if (out)
            value ^= 0xB400;
    } while (queue_holds_id(queue, value));
    state = value;
    return value;
}

} // namespace mqtt_detail
