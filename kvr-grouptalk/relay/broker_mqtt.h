#pragma once

// The MQTT packets a client sends to the cloud broker, and the checks of
// the broker's SUBACK.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gtalk::mqtt {

// Protocol "MQTT" level 4, clean session, no will, user name or password.
std::string encode_client_connect(std::string_view client_id, uint16_t keep_alive_s);
std::string encode_client_subscribe(uint16_t packet_id, std::string_view filter);
std::string encode_client_pingreq();
// The fixed header and topic of a QoS 0 PUBLISH whose payload of
// `payload_size` bytes follows separately; false when it does not fit.
bool encode_publish_head(std::string &out, std::string_view topic, size_t payload_size);
// One return code granting QoS 0, else the log line.
bool check_suback(std::span<const uint8_t> body, std::string &error);

} // namespace gtalk::mqtt
