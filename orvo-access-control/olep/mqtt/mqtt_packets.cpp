/*
 * Turns MQTT packets into bytes and back, without allocating and without state between calls. A
 * packer checks its arguments and adds up the remaining length; begin_packet then compares the
 * whole packet with the space and writes the fixed header, and only after that does the Writer,
 * which knows no end, fill in the body. Unpacking reads the fixed header first and touches the
 * body only once all of it has arrived. Both directions share check_fixed_header, so they accept
 * the same pairs of type and flags.
 */
#include <mqtt/mqtt_packets.h>

#include <cstring>

namespace {

// The most a 2-byte length can carry. Writer::string cuts the size to 16 bits, so 65536 bytes
// would go out under length 0; the packers check against this limit first.
constexpr std::size_t kMaxStringLength = 0xFFFF;

// Only PUBLISH uses its four flag bits freely; the other types have one fixed pattern, 0x2 or 0.
// QoS 3 passes here, so the PUBLISH code tests for it separately.
int check_fixed_header(std::uint8_t type, std::uint8_t flags) {
    if (type == 0 || type >= 15)
        return MQTT_ERROR_CONTROL_FORBIDDEN_TYPE;
    if (type == MQTT_CONTROL_PUBLISH)
        return flags <= 0x0F ? MQTT_OK : MQTT_ERROR_CONTROL_INVALID_FLAGS;
    const bool flagged =
        type == MQTT_CONTROL_PUBREL || type == MQTT_CONTROL_SUBSCRIBE || type == MQTT_CONTROL_UNSUBSCRIBE;
    return flags == (flagged ? 0x2 : 0x0) ? MQTT_OK : MQTT_ERROR_CONTROL_INVALID_FLAGS;
}

// One byte per 7 bits: 127 takes 1, 128 takes 2, 16384 takes 3. It must agree with
// Writer::remaining_length, or the computed total would differ from the bytes written.
std::size_t remaining_length_size(std::size_t length) {
    if (length < 128)
        return 1;
    if (length < 16384)
        return 2;
    if (length < 2097152)
        return 3;
    return 4;
}

// A bare write position with no end to check against. Whoever uses it must first have compared the
// full length with the buffer size.
class Writer {
  public:
    explicit Writer(std::uint8_t *at) : at_(at) {}
    void u8(std::uint8_t value) { *at_++ = value; }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    void bytes(const void *data, std::size_t size) {
        // An empty payload may come with a null pointer, which memcpy must not be given even for
        // size 0.
        if (size != 0)
            std::memcpy(at_, data, size);
        at_ += size;
    }
    void string(const void *data, std::size_t size) {
        u16(static_cast<std::uint16_t>(size));
        bytes(data, size);
    }
    void remaining_length(std::size_t length) {
        // Lowest 7 bits first, with the top bit set while more follow: 200 becomes 0xC8 0x01. The
        // loop tests at its end so that length 0 still writes one byte.
        do {
            std::uint8_t digit = length & 0x7F;
            length >>= 7;
            if (length != 0)
                digit |= 0x80;
            u8(digit);
        } while (length != 0);
    }

  private:
    std::uint8_t *at_;
};

// High byte first: 0x12 0x34 reads as 0x1234. The caller makes sure that two bytes are there.
std::uint16_t read_u16(const std::uint8_t *at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Checks the packet against the buffer and writes its fixed header. Returns
// the full packet length (the writer then stands after the fixed header), 0
// when it does not fit, or an error.
int begin_packet(Writer &writer, std::size_t size, std::uint8_t type, std::uint8_t flags, std::size_t remaining) {
    if (const int rules = check_fixed_header(type, flags); rules != MQTT_OK)
        return rules;
    // The limit also keeps the total, at most 5 bytes more, within the int that is returned.
    if (remaining > MQTT_MAX_REMAINING_LENGTH)
        return MQTT_ERROR_INVALID_REMAINING_LENGTH;
    // A remaining length of 200 gives 1 + 2 + 200 = 203. With 202 bytes of space the result is 0
    // and nothing has been written, so the caller can retry elsewhere with the same arguments.
    const std::size_t total = 1 + remaining_length_size(remaining) + remaining;
    if (total > size)
        return 0;
    writer.u8(static_cast<std::uint8_t>(type << 4 | flags));
    writer.remaining_length(remaining);
    return static_cast<int>(total);
}

// The common form of the four acknowledgements, 4 bytes in all: a PUBACK for 0x1234 is 0x40 0x02
// 0x12 0x34.
int pack_ack(std::uint8_t *buffer, std::size_t size, std::uint8_t type, std::uint8_t flags, std::uint16_t packet_id) {
    if (buffer == nullptr)
        return MQTT_ERROR_NULLPTR;
    Writer writer(buffer);
    const int total = begin_packet(writer, size, type, flags, 2);
    if (total > 0)
        writer.u16(packet_id);
    return total;
}

} // namespace

extern "C" {

int mqtt_pack_fixed_header(std::uint8_t *buffer, std::size_t size, const mqtt_fixed_header *header) {
    if (buffer == nullptr || header == nullptr)
        return MQTT_ERROR_NULLPTR;
    if (const int rules = check_fixed_header(header->control_type, header->control_flags); rules != MQTT_OK)
        return rules;
    if (header->remaining_length > MQTT_MAX_REMAINING_LENGTH)
        return MQTT_ERROR_INVALID_REMAINING_LENGTH;
    // Only the header itself has to fit here; unlike begin_packet, the body is not counted.
    const std::size_t length = 1 + remaining_length_size(header->remaining_length);
    if (length > size)
        return 0;
    Writer writer(buffer);
    writer.u8(static_cast<std::uint8_t>(header->control_type << 4 | header->control_flags));
    writer.remaining_length(header->remaining_length);
    return static_cast<int>(length);
}

int mqtt_pack_connect(std::uint8_t *buffer, std::size_t size, const char *client_id, const char *will_topic,
                      const void *will_message, std::size_t will_message_size, const char *user_name,
                      const char *password, std::uint8_t connect_flags, std::uint16_t keep_alive) {
    if (buffer == nullptr)
        return MQTT_ERROR_NULLPTR;
    if (client_id == nullptr)
        return MQTT_ERROR_CONNECT_NULL_CLIENT_ID;
    std::uint8_t flags = connect_flags;
    const std::size_t client_id_length = std::strlen(client_id);
    // The 10 bytes are the protocol name with its length (6), level (1), flags (1) and keep-alive
    // (2); the 2 is the client id's length prefix. A client id "ab" alone gives 14.
    std::size_t remaining = 10 + 2 + client_id_length;
    std::size_t will_topic_length = 0;
    if (will_topic != nullptr) {
        flags = static_cast<std::uint8_t>((flags | MQTT_CONNECT_WILL_FLAG) & ~MQTT_CONNECT_RESERVED);
        if ((flags & MQTT_CONNECT_WILL_QOS_MASK) == MQTT_CONNECT_WILL_QOS_MASK)
            return MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS;
        // A will with an empty message needs a non-null pointer and size 0.
        if (will_message == nullptr)
            return MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE;
        will_topic_length = std::strlen(will_topic);
        if (will_topic_length > kMaxStringLength || will_message_size > kMaxStringLength)
            return MQTT_ERROR_MALFORMED_REQUEST;
        // The 4 covers the length prefixes of topic and message.
        remaining += 4 + will_topic_length + will_message_size;
    } else {
        // Without a topic the will message is ignored, and its QoS and retain bits go too, so that
        // the flags do not describe a will that the body lacks.
        flags &= static_cast<std::uint8_t>(
            ~(MQTT_CONNECT_RESERVED | MQTT_CONNECT_WILL_FLAG | MQTT_CONNECT_WILL_QOS_MASK | MQTT_CONNECT_WILL_RETAIN));
    }
    std::size_t user_name_length = 0;
    // The pointer decides, not the text: an empty user name or password is still sent, as a string
    // of length 0.
    if (user_name != nullptr) {
        flags |= MQTT_CONNECT_USER_NAME;
        user_name_length = std::strlen(user_name);
        remaining += 2 + user_name_length;
    } else {
        flags &= static_cast<std::uint8_t>(~MQTT_CONNECT_USER_NAME);
    }
    std::size_t password_length = 0;
    if (password != nullptr) {
        flags |= MQTT_CONNECT_PASSWORD;
        password_length = std::strlen(password);
        remaining += 2 + password_length;
    } else {
        flags &= static_cast<std::uint8_t>(~MQTT_CONNECT_PASSWORD);
    }
    if (client_id_length > kMaxStringLength || user_name_length > kMaxStringLength ||
        password_length > kMaxStringLength)
        return MQTT_ERROR_MALFORMED_REQUEST;

    Writer writer(buffer);
    const int total = begin_packet(writer, size, MQTT_CONTROL_CONNECT, 0, remaining);
    if (total <= 0)
        return total;
    writer.string("MQTT", 4);
    // Protocol level 4 stands for MQTT 3.1.1.
    writer.u8(4);
    writer.u8(flags);
    writer.u16(keep_alive);
    writer.string(client_id, client_id_length);
    // The optional fields carry no tags. The receiver finds them by the connect flags and this
    // fixed order, so both must match what was counted above.
    if (will_topic != nullptr) {
        writer.string(will_topic, will_topic_length);
        writer.string(will_message, will_message_size);
    }
    if (user_name != nullptr)
        writer.string(user_name, user_name_length);
    if (password != nullptr)
        writer.string(password, password_length);
    return total;
}

int mqtt_pack_publish(std::uint8_t *buffer, std::size_t size, const char *topic, std::uint16_t packet_id,
                      const void *payload, std::size_t payload_size, std::uint8_t flags) {
    if (buffer == nullptr || topic == nullptr || (payload == nullptr && payload_size != 0))
        return MQTT_ERROR_NULLPTR;
    const unsigned qos = (flags & MQTT_PUBLISH_QOS_MASK) >> 1;
    if (qos == 3)
        return MQTT_ERROR_PUBLISH_FORBIDDEN_QOS;
    if (qos == 0)
        flags &= static_cast<std::uint8_t>(~MQTT_PUBLISH_DUP);
    const std::size_t topic_length = std::strlen(topic);
    if (topic_length > kMaxStringLength)
        return MQTT_ERROR_MALFORMED_REQUEST;
    // Tested before the sum below, which a huge payload_size could otherwise wrap round to a small
    // value; begin_packet tests the sum again.
    if (payload_size > MQTT_MAX_REMAINING_LENGTH)
        return MQTT_ERROR_INVALID_REMAINING_LENGTH;
    // Topic "a/b" with QoS 1 and 5 payload bytes gives 2 + 3 + 2 + 5 = 12, a packet of 14 bytes.
    const std::size_t remaining = 2 + topic_length + (qos != 0 ? 2 : 0) + payload_size;

    Writer writer(buffer);
    const int total = begin_packet(writer, size, MQTT_CONTROL_PUBLISH, flags, remaining);
    if (total <= 0)
        return total;
    writer.string(topic, topic_length);
    if (qos != 0)
        writer.u16(packet_id);
    writer.bytes(payload, payload_size);
    return total;
}

int mqtt_pack_subscribe(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id,
                        const mqtt_topic_filter *filters, std::size_t count) {
    if (buffer == nullptr || (filters == nullptr && count != 0))
        return MQTT_ERROR_NULLPTR;
    if (count > MQTT_SUBSCRIBE_MAX_FILTERS)
        return MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS;
    // The packet identifier, then for each filter a length prefix, the text and a QoS byte: "a/b"
    // alone gives 2 + 6 = 8.
    std::size_t remaining = 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (filters[i].filter == nullptr)
            return MQTT_ERROR_NULLPTR;
        const std::size_t length = std::strlen(filters[i].filter);
        if (length > kMaxStringLength)
            return MQTT_ERROR_MALFORMED_REQUEST;
        remaining += 2 + length + 1;
    }

    Writer writer(buffer);
    const int total = begin_packet(writer, size, MQTT_CONTROL_SUBSCRIBE, 0x2, remaining);
    if (total <= 0)
        return total;
    writer.u16(packet_id);
    for (std::size_t i = 0; i < count; ++i) {
        // The text is measured a second time, so it must not change between the two loops; the
        // space was checked with the first length.
        writer.string(filters[i].filter, std::strlen(filters[i].filter));
        writer.u8(filters[i].max_qos);
    }
    return total;
}

int mqtt_pack_puback(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id) {
    return pack_ack(buffer, size, MQTT_CONTROL_PUBACK, 0, packet_id);
}

int mqtt_pack_pubrec(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id) {
    return pack_ack(buffer, size, MQTT_CONTROL_PUBREC, 0, packet_id);
}

int mqtt_pack_pubrel(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id) {
    return pack_ack(buffer, size, MQTT_CONTROL_PUBREL, 0x2, packet_id);
}

int mqtt_pack_pubcomp(std::uint8_t *buffer, std::size_t size, std::uint16_t packet_id) {
    return pack_ack(buffer, size, MQTT_CONTROL_PUBCOMP, 0, packet_id);
}

int mqtt_pack_pingreq(std::uint8_t *buffer, std::size_t size) {
    if (buffer == nullptr)
        return MQTT_ERROR_NULLPTR;
    Writer writer(buffer);
    return begin_packet(writer, size, MQTT_CONTROL_PINGREQ, 0, 0);
}

int mqtt_unpack_fixed_header(const std::uint8_t *buffer, std::size_t size, mqtt_fixed_header *header) {
    if (buffer == nullptr || header == nullptr)
        return MQTT_ERROR_NULLPTR;
    if (size < 1)
        return 0;
    std::uint32_t remaining = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The length goes on past the bytes received so far; 0 asks for more.
        if (1 + i >= size)
            return 0;
        const std::uint8_t digit = buffer[1 + i];
        // The reverse of Writer::remaining_length: 0xC8 0x01 gives 72 + (1 << 7) = 200, and the
        // header is 3 bytes long.
        remaining |= static_cast<std::uint32_t>(digit & 0x7F) << (7 * i);
        if ((digit & 0x80) == 0) {
            length = 2 + i;
            break;
        }
    }
    // All four length bytes had the top bit set; no further data could make this valid, so it is
    // an error and not 0.
    if (length == 0)
        return MQTT_ERROR_INVALID_REMAINING_LENGTH;
    const std::uint8_t type = buffer[0] >> 4;
    const std::uint8_t flags = buffer[0] & 0x0F;
    if (const int rules = check_fixed_header(type, flags); rules != MQTT_OK)
        return rules;
    *header = {type, flags, remaining};
    return static_cast<int>(length);
}

// The response is zeroed before parsing, so nothing from an earlier packet remains even when the
// result is 0 or an error. The pointers it receives lead into buffer and last only as long as
// those bytes stay in place.
int mqtt_unpack_response(const std::uint8_t *buffer, std::size_t size, mqtt_response *response) {
    if (buffer == nullptr || response == nullptr)
        return MQTT_ERROR_NULLPTR;
    *response = mqtt_response{};
    mqtt_fixed_header header{};
    const int header_length = mqtt_unpack_fixed_header(buffer, size, &header);
    if (header_length <= 0)
        return header_length;
    const std::size_t remaining = header.remaining_length;
    // Cannot go below zero, since the header was read from within size.
    if (size - static_cast<std::size_t>(header_length) < remaining)
        return 0;
    response->fixed_header = header;
    const std::uint8_t *body = buffer + header_length;

    switch (header.control_type) {
    case MQTT_CONTROL_CONNACK:
        if (remaining != 2)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        if (body[0] > 1)
            return MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS;
        if (body[1] > 5)
            return MQTT_ERROR_CONNACK_FORBIDDEN_CODE;
        // A refusal by the server is still a well-formed packet: return codes 1 to 5 are passed
        // on, and the caller has to look at them.
        response->session_present = body[0] == 1;
        response->return_code = body[1];
        break;
    case MQTT_CONTROL_PUBLISH: {
        mqtt_publish_message &message = response->publish;
        message.qos = (header.control_flags & MQTT_PUBLISH_QOS_MASK) >> 1;
        if (message.qos == 3)
            return MQTT_ERROR_PUBLISH_FORBIDDEN_QOS;
        if (remaining < 4)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        message.duplicate = (header.control_flags & MQTT_PUBLISH_DUP) != 0;
        message.retain = (header.control_flags & MQTT_PUBLISH_RETAIN) != 0;
        message.topic_length = read_u16(body);
        // A topic that claims more than the packet holds is malformed, not a
        // negative payload.
        const std::size_t before_payload = 2 + std::size_t{message.topic_length} + (message.qos != 0 ? 2 : 0);
        if (before_payload > remaining)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        message.topic = reinterpret_cast<const char *>(body + 2);
        if (message.qos != 0)
            message.packet_id = read_u16(body + 2 + message.topic_length);
        // With topic "ab", QoS 1 and a remaining length of 9, before_payload is 2 + 2 + 2 = 6 and
        // the payload 3 bytes. An empty payload has size 0 and a pointer just past the packet.
        message.payload = body + before_payload;
        message.payload_size = remaining - before_payload;
        break;
    }
    case MQTT_CONTROL_PUBACK:
    case MQTT_CONTROL_PUBREC:
    case MQTT_CONTROL_PUBREL:
    case MQTT_CONTROL_PUBCOMP:
    case MQTT_CONTROL_UNSUBACK:
        if (remaining != 2)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        response->packet_id = read_u16(body);
        break;
    case MQTT_CONTROL_SUBACK:
        // The identifier and at least one return code.
        if (remaining < 3)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        response->packet_id = read_u16(body);
        response->suback_codes = body + 2;
        response->suback_count = remaining - 2;
        break;
    case MQTT_CONTROL_PINGRESP:
        if (remaining != 0)
            return MQTT_ERROR_MALFORMED_RESPONSE;
        break;
    // Valid types that only a client sends, such as CONNECT or SUBSCRIBE, end here.
    default:
        return MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE;
    }
    // Bytes after this packet are left alone; the returned length tells the caller where the next
    // one starts.
    return header_length + static_cast<int>(remaining);
}

} // extern "C"
