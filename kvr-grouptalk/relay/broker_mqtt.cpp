/*
 * Builds the client's MQTT 3.1.1 packets as byte strings and checks the answer to a subscription.
 * Small helpers write big-endian numbers and length-prefixed strings into a body, and packet puts
 * the control byte and remaining length in front. PUBLISH differs: only its head is built, so the
 * caller must send exactly the announced payload next.
 */
#include "relay/broker_mqtt.h"

#include "broker/mqtt_packet.h"

namespace gtalk::mqtt {

namespace {

void append_u16(std::string &out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The length field has 16 bits, so callers cut or check the text first. "MQTT" becomes 00 04 and
// four letters.
void append_string(std::string &out, std::string_view text) {
    append_u16(out, static_cast<uint16_t>(text.size()));
    out.append(text);
}

std::string packet(uint8_t control, const std::string &body) {
    std::string out(1, static_cast<char>(control));
    append_remaining_length(out, body.size());
    return out + body;
}

} // namespace

std::string encode_client_connect(std::string_view client_id, uint16_t keep_alive_s) {
    std::string body;
    append_string(body, "MQTT");
    body.push_back(4);    // protocol level 3.1.1
    body.push_back(0x02); // clean session
    append_u16(body, keep_alive_s);
    append_string(body, client_id.substr(0, 0xFFFF));
    return packet(kConnect << 4, body);
}

std::string encode_client_subscribe(uint16_t packet_id, std::string_view filter) {
    std::string body;
    append_u16(body, packet_id);
    append_string(body, filter.substr(0, 0xFFFF));
    body.push_back(0); // QoS 0
    // MQTT fixes the low four bits of SUBSCRIBE at 0010.
    return packet((kSubscribe << 4) | 0x02, body);
}

// The explicit length keeps the zero byte.
std::string encode_client_pingreq() { return std::string("\xC0\x00", 2); }

bool encode_publish_head(std::string &out, std::string_view topic, size_t payload_size) {
    if (topic.size() > 0xFFFF || 2 + topic.size() + payload_size > kMaxRemainingLength)
        return false;
    out.assign(1, static_cast<char>(kPublish << 4));
    append_remaining_length(out, 2 + topic.size() + payload_size);
    append_string(out, topic);
    return true;
}

bool check_suback(std::span<const uint8_t> body, std::string &error) {
    // Two bytes of packet identifier, then one return code.
    if (body.size() != 3) {
        error = "The broker did not respond with the correct amount of subscription topics\n";
        return false;
    }
    if (body[2] != 0) {
        error = "The broker did not grant QoS 0 on the broker topic\n";
        return false;
    }
    return true;
}

} // namespace gtalk::mqtt
