#pragma once

// MQTT 3.1.1 packets as bytes: the packers write straight into a caller's
// buffer, the unpackers parse in place. Multi-byte integers are big-endian,
// strings a 2-byte length and their bytes.
//
// A packer returns the packet length, 0 when the packet does not fit in
// `size` bytes, or an error code. An unpacker returns the number of bytes it
// consumed, 0 when `size` does not yet hold the whole item, or an error code.

#include <mqtt/mqtt_result.h>

#include <cstddef>
#include <cstdint>

enum mqtt_control_type : std::uint8_t {
    MQTT_CONTROL_CONNECT = 1,
    MQTT_CONTROL_CONNACK = 2,
    MQTT_CONTROL_PUBLISH = 3,
    MQTT_CONTROL_PUBACK = 4,
    MQTT_CONTROL_PUBREC = 5,
    MQTT_CONTROL_PUBREL = 6,
    MQTT_CONTROL_PUBCOMP = 7,
    MQTT_CONTROL_SUBSCRIBE = 8,
    MQTT_CONTROL_SUBACK = 9,
    MQTT_CONTROL_UNSUBSCRIBE = 10,
    MQTT_CONTROL_UNSUBACK = 11,
    MQTT_CONTROL_PINGREQ = 12,
    MQTT_CONTROL_PINGRESP = 13,
    MQTT_CONTROL_DISCONNECT = 14,
};

// Flags of the publish operation and of a PUBLISH fixed header.
enum : std::uint8_t {
    MQTT_PUBLISH_RETAIN = 0x01,
    MQTT_PUBLISH_QOS_0 = 0x00,
    MQTT_PUBLISH_QOS_1 = 0x02,
    MQTT_PUBLISH_QOS_2 = 0x04,
    MQTT_PUBLISH_QOS_MASK = 0x06,
    MQTT_PUBLISH_DUP = 0x08,
};

// Connect flags.
enum : std::uint8_t {
    MQTT_CONNECT_RESERVED = 0x01,
    MQTT_CONNECT_CLEAN_SESSION = 0x02,
    MQTT_CONNECT_WILL_FLAG = 0x04,
    MQTT_CONNECT_WILL_QOS_0 = 0x00,
    MQTT_CONNECT_WILL_QOS_1 = 0x08,
    MQTT_CONNECT_WILL_QOS_2 = 0x10,
    MQTT_CONNECT_WILL_QOS_MASK = 0x18,
    MQTT_CONNECT_WILL_RETAIN = 0x20,
    MQTT_CONNECT_PASSWORD = 0x40,
    MQTT_CONNECT_USER_NAME = 0x80,
};

// The largest remaining length the variable-length integer can carry.
constexpr std::uint32_t MQTT_MAX_REMAINING_LENGTH = 0x0FFFFFFF;
// One SUBSCRIBE carries at most this many filters.
constexpr std::size_t MQTT_SUBSCRIBE_MAX_FILTERS = 7;

struct mqtt_fixed_header {
    std::uint8_t control_type;
    std::uint8_t control_flags;
    std::uint32_t remaining_length;
};

struct mqtt_topic_filter {
    const char *filter;
    std::uint8_t max_qos;
};

// A received PUBLISH. Topic and payload point into the buffer it was parsed
// from; the topic is not NUL-terminated.
struct mqtt_publish_message {
    bool duplicate;
    std::uint8_t qos;
    bool retain;
    const char *topic;
    std::uint16_t topic_length;
    std::uint16_t packet_id; // only with QoS 1 and 2
    const void *payload;
    std::size_t payload_size;
};

// A received packet of a type that a server sends. The members that belong
// to other types are zero.
struct mqtt_response {
    mqtt_fixed_header fixed_header;
    bool session_present;     // CONNACK
    std::uint8_t return_code; // CONNACK
    mqtt_publish_message publish;
    std::uint16_t packet_id; // PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK, UNSUBACK
    const std::uint8_t *suback_codes;
    std::size_t suback_count;
};

extern "C" {

MQTT_API int mqtt_pack_fixed_header(std::uint8_t *buffer, std::size_t size, const mqtt_fixed_header *header);

// Will and credentials are optional (none); the connect flags are adjusted to
// what is present.
MQTT_API int mqtt_pack_connect(std::uint8_t *buffer, std::size_t size, const char *client_id, const char *will_topic,
                               const void *will_message, std::size_t will_message_size, const char *user_name,
                               const char *password, std::uint8_t connect_flags, std::uint16_t keep_alive);

// flags: MQTT_PUBLISH_DUP, a QoS and MQTT_PUBLISH_RETAIN. QoS 0 carries
// neither the duplicate bit nor the packet identifier.
MQTT_API int mqtt_pack_publish(std::uint8_t *buffer, std::size_t size, const char *topic, std::uint16_t packet_id,
                               const void *payload, std::size_t payload_size, std::uint8_t flags);

MQTT_API int mqtt_pack_subscribe(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id,
                                 const mqtt_topic_filter *filters, std::size_t count);

MQTT_API int mqtt_pack_puback(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id);
MQTT_API int mqtt_pack_pubrec(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id);
MQTT_API int mqtt_pack_pubrel(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id);
MQTT_API int mqtt_pack_pubcomp(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id);
MQTT_API int mqtt_pack_pingreq(std::uint8_t *buffer, std::size_t size);

MQTT_API int mqtt_unpack_fixed_header(const std::uint8_t *buffer, std::size_t size, mqtt_fixed_header *header);

// One whole packet of a type that a server sends, checked against its type's
// layout; returns the packet's full length.
MQTT_API int mqtt_unpack_response(const std::uint8_t *buffer, std::size_t size, mqtt_response *response);

} // extern "C"
