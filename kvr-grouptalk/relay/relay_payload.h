#pragma once

// What travels on a module's address topic at the cloud broker: the
// sender's host name, then one grouptalk packet.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "NB/GTLK/addr/<host name>"
std::string relay_address_topic(std::string_view hostname);

// Two-byte big-endian length and the host name: the prefix of a payload.
std::vector<uint8_t> relay_sender_prefix(std::string_view sender);

struct RelayPayload {
    std::string_view sender;
    std::span<const uint8_t> packet;
};

// False with the log line for a payload too short for its parts.
bool relay_payload_decode(std::span<const uint8_t> payload, RelayPayload &out, std::string &error);
