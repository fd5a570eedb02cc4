#include "mesh/mesh_packet.h"

#include <cstdint>
#include <limits>

bool mesh_encode_publish(std::vector<uint8_t> &packet, std::string_view name, std::span<const uint8_t> topic,
                         std::span<const uint8_t> payload) {
    const uint64_t length = 6 + uint64_t{topic.size()} + payload.size();
    if (name.size() != 4 || topic.size() > std::numeric_limits<uint16_t>::max() ||
        length > std::numeric_limits<uint32_t>::max())
        return false;
    packet.clear();
    packet.reserve(kMeshHeaderSize + length);
    packet.push_back(kMeshPublish);
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(length >> shift));
    packet.insert(packet.end(), name.begin(), name.end());
    packet.push_back(static_cast<uint8_t>(topic.size() >> 8));
    packet.push_back(static_cast<uint8_t>(topic.size() & 0xFF));
    packet.insert(packet.end(), topic.begin(), topic.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return true;
}
