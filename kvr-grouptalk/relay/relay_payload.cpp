/*
 * Frames a packet with its sender's name and takes such frames apart again. relay_sender_prefix
 * makes the bytes that go before a packet, and relay_payload_decode reads the same layout back.
 */
#include "relay/relay_payload.h"

std::string relay_address_topic(std::string_view hostname) { return "NB/GTLK/addr/" + std::string(hostname); }

std::vector<uint8_t> relay_sender_prefix(std::string_view sender) {
    std::vector<uint8_t> prefix;
    // Two bytes can state at most 65535, so a longer name is cut to keep the length field and the
    // bytes that follow in agreement.
    const size_t length = sender.size() > 0xFFFF ? 0xFFFF : sender.size();
    prefix.reserve(2 + length);
    prefix.push_back(static_cast<uint8_t>(length >> 8));
    prefix.push_back(static_cast<uint8_t>(length & 0xFF));
    prefix.insert(prefix.end(), sender.begin(), sender.begin() + static_cast<std::ptrdiff_t>(length));
    return prefix;
}

bool relay_payload_decode(std::span<const uint8_t> payload, RelayPayload &out, std::string &error) {
    if (payload.size() < 2) {
        error = "Broker packet is to short, dropping packet\n";
        return false;
    }
    // Bytes 00 05 give length 5, so the payload needs at least 7 bytes, and 8 to carry a packet
    // too.
    const size_t length = (static_cast<size_t>(payload[0]) << 8) | payload[1];
    if (payload.size() < 2 + length) {
        error = "Broker packet is to short to contain the source address, dropping packet\n";
        return false;
    }
    // Both parts are views into the payload, valid only as long as the caller keeps that buffer.
    out.sender = std::string_view(reinterpret_cast<const char *>(payload.data() + 2), length);
    out.packet = payload.subspan(2 + length);
    if (out.packet.empty()) {
        error = "Packet from '" + std::string(out.sender) + "' is empty, dropping packet\n";
        return false;
    }
    return true;
}
