// The send queue inside the send buffer and the packet identifier generator.
#include "send_queue.h"

#include "mqtt_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mqtt_detail;
using namespace mqtt_test;

namespace {

// The records share the buffer with the packet bytes, so each expected free size has to subtract
// them. Using sizeof keeps the figures right if the record gains a field.
constexpr std::size_t kRecord = sizeof(mqtt_queued_packet);

// Packs `size` bytes of `fill` as if a packer had written them.
void push_packet(mqtt_send_queue &queue, std::size_t size, std::uint8_t fill, std::uint8_t type = 3,
                 std::uint16_t id = 0) {
    // A fatal assertion leaves only this helper, not the test that called it; its use here is to
    // stop the memset from running over the records.
    ASSERT_LE(size, queue_free_size(queue));
    // The bytes must be in place before queue_push, which only records them and thereby moves the
    // free start behind them.
    std::memset(queue_free_start(queue), fill, size);
    queue_push(queue, size, type, id);
}

Bytes packet_bytes(const mqtt_send_queue &queue, std::size_t index) {
    // `start` is an offset from the buffer's beginning, not a pointer, and is looked up afresh
    // here, so the helper also works after a compaction has moved the packet.
    const mqtt_queued_packet &record = queue_at(queue, index);
    return Bytes(queue.buffer + record.start, queue.buffer + record.start + record.size);
}

// A state of 0 stands for a fresh generator. Afterwards the state is the identifier last handed
// out, as the final check shows. Even values are simply halved: 60968, 30484, 15242.
TEST(MqttPacketId, FirstIdentifiersFromAFreshGenerator) {
    mqtt_send_queue empty{};
    std::uint16_t state = 0;
    const std::uint16_t expected[] = {46161, 60968, 30484, 15242};
    for (std::uint16_t id : expected)
        EXPECT_EQ(next_packet_id(state, empty), id);
    EXPECT_EQ(state, 15242);
}

TEST(MqttPacketId, StepsOverIdentifiersStillQueued) {
    alignas(8) std::uint8_t buffer[1024];
    mqtt_send_queue queue{};
    queue_reset(queue, buffer, sizeof buffer);
    // These are the second and third identifiers of the fresh sequence, so the generator has to
    // step over two in a row. One belongs to a PUBLISH and one to a PUBACK: a record blocks its
    // identifier whatever its type.
    push_packet(queue, 4, 1, MQTT_CONTROL_PUBLISH, 60968);
    push_packet(queue, 4, 2, MQTT_CONTROL_PUBACK, 30484);
    std::uint16_t state = 0;
    EXPECT_EQ(next_packet_id(state, queue), 46161);
    EXPECT_EQ(next_packet_id(state, queue), 15242) << "60968 and 30484 are held by records";
}

// 65535 draws that are neither zero nor repeated must cover all 65535 non-zero values, so the next
// draw is the first one again. The queue stays empty, since a held identifier would shorten the
// cycle.
TEST(MqttPacketId, FullCycleVisitsEveryNonZeroValueOnce) {
    mqtt_send_queue empty{};
    std::vector<bool> seen(65536, false);
    std::uint16_t state = 0;
    for (int i = 0; i < 65535; ++i) {
        const std::uint16_t id = next_packet_id(state, empty);
        ASSERT_NE(id, 0);
        ASSERT_FALSE(seen[id]) << "repeated after " << i;
        seen[id] = true;
    }
    EXPECT_EQ(next_packet_id(state, empty), 46161);
}

// What is offered is the buffer less the packets, less their records, less one more record for the
// packet to come. After 100 bytes that is 512 - 100 - 2 * kRecord.
TEST(MqttSendQueue, FreeSpaceLeavesRoomForTheNextRecord) {
    alignas(8) std::uint8_t buffer[512];
    mqtt_send_queue queue{};
    queue_reset(queue, buffer, sizeof buffer);
    EXPECT_EQ(queue_free_start(queue), buffer);
    EXPECT_EQ(queue_free_size(queue), 512 - kRecord);
    push_packet(queue, 100, 0xAA);
    EXPECT_EQ(queue_free_start(queue), buffer + 100);
    EXPECT_EQ(queue_free_size(queue), 512 - 100 - 2 * kRecord);
    // Filling the offer exactly leaves room for the two records but not for a third. The plain
    // subtraction would now be negative, so the unsigned result has to be held at 0.
    push_packet(queue, queue_free_size(queue), 0xBB);
    EXPECT_EQ(queue_free_size(queue), 0u);
    EXPECT_EQ(packet_bytes(queue, 0), Bytes(100, 0xAA));
    EXPECT_EQ(queue_at(queue, 0).state, MQTT_QUEUED_UNSENT);

    // Smaller than two records: nothing to offer.
    mqtt_send_queue tiny{};
    queue_reset(tiny, buffer, kRecord + 4);
    EXPECT_EQ(queue_free_size(tiny), 0u);
}

// The buffer starts one byte off and ends at offset 300, which is no multiple of eight. The queue
// may shorten its size so that the end, where the records sit, is aligned; packet bytes need no
// alignment.
TEST(MqttSendQueue, MisalignedBufferKeepsRecordsAligned) {
    alignas(8) std::uint8_t buffer[300];
    mqtt_send_queue queue{};
    queue_reset(queue, buffer + 1, 299);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(queue.buffer + queue.size) % alignof(mqtt_queued_packet), 0u);
    EXPECT_LE(queue.size, 299u);
    push_packet(queue, 10, 0x11);
    push_packet(queue, 10, 0x22);
    EXPECT_EQ(packet_bytes(queue, 1), Bytes(10, 0x22));
}

// Only the run of complete packets at the front can go. Here 10 + 20 bytes are dropped and 30 + 40
// stay, so `used` falls from 100 to 70.
TEST(MqttSendQueue, CompactionDropsCompleteOlderPacketsAndKeepsOrder) {
    alignas(8) std::uint8_t buffer[1024];
    mqtt_send_queue queue{};
    queue_reset(queue, buffer, sizeof buffer);
    push_packet(queue, 10, 0xA0, MQTT_CONTROL_PUBLISH, 1);
    push_packet(queue, 20, 0xA1, MQTT_CONTROL_PUBLISH, 2);
    push_packet(queue, 30, 0xA2, MQTT_CONTROL_SUBSCRIBE, 3);
    push_packet(queue, 40, 0xA3, MQTT_CONTROL_PUBLISH, 4);
    queue_at(queue, 0).state = MQTT_QUEUED_COMPLETE;
    queue_at(queue, 1).state = MQTT_QUEUED_COMPLETE;
    queue_at(queue, 2).state = MQTT_QUEUED_AWAITING_ACK;
    queue_at(queue, 3).state = MQTT_QUEUED_COMPLETE;
    queue_at(queue, 2).time_sent = 77;

    // The kept bytes move from 30..99 to 0..69, two ranges that overlap. Records are renumbered
    // too: index 2 becomes 0, so indexes and references taken before a compaction no longer name
    // the same packet.
    queue_compact(queue);
    ASSERT_EQ(queue.count, 2u) << "the complete packet behind the incomplete one stays";
    EXPECT_EQ(queue.used, 70u);
    EXPECT_EQ(queue_at(queue, 0).start, 0u);
    EXPECT_EQ(queue_at(queue, 0).packet_id, 3);
    EXPECT_EQ(queue_at(queue, 0).control_type, MQTT_CONTROL_SUBSCRIBE);
    // The record's send time and state have to travel with it, as a retry depends on both.
    EXPECT_EQ(queue_at(queue, 0).time_sent, 77);
    EXPECT_EQ(queue_at(queue, 0).state, MQTT_QUEUED_AWAITING_ACK);
    EXPECT_EQ(packet_bytes(queue, 0), Bytes(30, 0xA2));
    EXPECT_EQ(queue_at(queue, 1).packet_id, 4);
    EXPECT_EQ(packet_bytes(queue, 1), Bytes(40, 0xA3));
    EXPECT_EQ(queue_free_size(queue), 1024 - 70 - 3 * kRecord);

    // The oldest incomplete packet is the oldest of all: nothing moves.
    queue_compact(queue);
    EXPECT_EQ(queue.count, 2u);
    EXPECT_EQ(queue.used, 70u);

    queue_at(queue, 0).state = MQTT_QUEUED_COMPLETE;
    queue_compact(queue);
    EXPECT_EQ(queue.count, 0u) << "all complete: the whole buffer is free again";
    EXPECT_EQ(queue.used, 0u);
}

// Both searches go from oldest to newest. Comparing addresses rather than fields is what tells the
// two PUBLISH records with identifier 9 apart.
TEST(MqttSendQueue, FindTakesTheOldestMatch) {
    alignas(8) std::uint8_t buffer[1024];
    mqtt_send_queue queue{};
    queue_reset(queue, buffer, sizeof buffer);
    push_packet(queue, 2, 0, MQTT_CONTROL_PINGREQ);
    push_packet(queue, 4, 0, MQTT_CONTROL_PUBLISH, 9);
    push_packet(queue, 2, 0, MQTT_CONTROL_PINGREQ);
    push_packet(queue, 4, 0, MQTT_CONTROL_PUBLISH, 9);
    EXPECT_EQ(queue_find(queue, MQTT_CONTROL_PUBLISH, 9), &queue_at(queue, 1));
    EXPECT_EQ(queue_find(queue, MQTT_CONTROL_PUBLISH, 8), nullptr);
    EXPECT_EQ(queue_find(queue, MQTT_CONTROL_PUBACK, 9), nullptr);
    // This search goes by type alone and skips complete records, so it moves on to index 2 once
    // the first PINGREQ is complete.
    EXPECT_EQ(queue_find_incomplete(queue, MQTT_CONTROL_PINGREQ), &queue_at(queue, 0));
    queue_at(queue, 0).state = MQTT_QUEUED_COMPLETE;
    EXPECT_EQ(queue_find_incomplete(queue, MQTT_CONTROL_PINGREQ), &queue_at(queue, 2));
    queue_at(queue, 1).state = MQTT_QUEUED_COMPLETE;
    EXPECT_EQ(queue_find(queue, MQTT_CONTROL_PUBLISH, 9), &queue_at(queue, 1)) << "by identifier, whatever its state";
}

} // namespace
