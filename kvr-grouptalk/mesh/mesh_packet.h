#pragma once

// Packets of the grouptalk protocol between members: a type byte, a 4-byte
// big-endian payload length, the payload.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

enum MeshPacketType : uint8_t {
    kMeshConnect = 0,
    kMeshConnack = 1,
    kMeshPingreq = 2,
    kMeshPingres = 3,
    kMeshPublish = 4,
    kMeshAddMember = 5,
    kMeshAddMemberAck = 6,
    kMeshDeleteMember = 7,
    kMeshDeleteMemberAck = 8,
    kMeshConprov = 9,
};

constexpr size_t kMeshHeaderSize = 5;

// PUBLISH: namespace name (4), encrypted topic length (u16), encrypted topic,
// encrypted payload. False when the name is not 4 bytes or the topic does
// not fit its length field.
bool mesh_encode_publish(std::vector<uint8_t> &packet, std::string_view name, std::span<const uint8_t> topic,
                         std::span<const uint8_t> payload);
