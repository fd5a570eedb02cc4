// MQTT 3.1.1 framing and the packet decoders and encoders the local broker
// and the cloud link use; every field read is bounds-checked.
#include "broker/mqtt_packet.h"

#include <libtul/log.h>

namespace gtalk::mqtt {
namespace {

constexpr const char *kTag = "MQTT";
constexpr size_t kMaxLengthBytes = 4;

// High byte first, as MQTT requires: 0x0102 becomes 01 02.
void append_u16(std::string &out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

} // namespace

bool Reader::need(size_t count) {
    // Compares with the bytes left instead of adding `count` to the offset, so a huge count cannot
    // overflow the sum.
    if (count <= left())
        return true;
    tul_log_error(kTag, "Packet buffer has only %uB available, parser requested %uB\n", static_cast<unsigned>(left()),
                  static_cast<unsigned>(count));
    return false;
}

bool Reader::u8(uint8_t &value) {
    if (!need(1))
        return false;
    value = bytes_[offset_++];
    return true;
}

bool Reader::u16(uint16_t &value) {
    if (!need(2))
        return false;
    value = static_cast<uint16_t>(bytes_[offset_] << 8 | bytes_[offset_ + 1]);
    offset_ += 2;
    return true;
}

bool Reader::bytes(size_t count, Bytes &value) {
    if (!need(count))
        return false;
    value = bytes_.subspan(offset_, count);
    offset_ += count;
    return true;
}

// If the text is cut short, the two length bytes are already consumed. Callers therefore give up
// on the packet after a failure and do not retry the read.
bool Reader::string(std::string_view &value) {
    uint16_t length = 0;
    Bytes text;
    if (!u16(length) || !bytes(length, text))
        return false;
    value = std::string_view(reinterpret_cast<const char *>(text.data()), text.size());
    return true;
}

// Takes whatever remains, possibly nothing, and leaves the reader at the end.
Bytes Reader::rest() {
    Bytes value = bytes_.subspan(offset_);
    offset_ = bytes_.size();
    return value;
}

// Returns ok for an unfinished packet too; `used` then stops at its first byte, so the caller
// knows what to keep.
Stream::Result Stream::split(Bytes bytes, const Handler &handler, size_t &used) {
    used = 0;
    while (used < bytes.size()) {
        Bytes left = bytes.subspan(used);
        const uint8_t control = left[0];
        if ((control >> 4) == 0) {
            tul_log_error(kTag, "Control byte packet type 0 is reserved\n");
            return Result::parse_error;
        }
        size_t length = 0;
        size_t length_bytes = 0;
        bool complete = false;
        // Each length byte carries seven bits, lowest group first, with the top bit announcing
        // another byte. C1 02 gives 0x41 + (2 << 7) = 65 + 256 = 321. The second condition stops
        // the loop when the input ends inside the field.
        while (length_bytes < kMaxLengthBytes && 1 + length_bytes < left.size()) {
            const uint8_t digit = left[1 + length_bytes];
            length |= static_cast<size_t>(digit & 0x7F) << (7 * length_bytes);
            ++length_bytes;
            if ((digit & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            // Four bytes that all announce another one can never become a valid length. With
            // fewer, the rest may still arrive.
            if (length_bytes == kMaxLengthBytes) {
                tul_log_error(kTag, "Variable integer is too large\n");
                return Result::parse_error;
            }
            return Result::ok; // the length continues in the next read
        }
        const size_t header = 1 + length_bytes;
        // The body is incomplete. Nothing is counted as used, so the header is parsed again
        // together with the next bytes.
        if (left.size() - header < length)
            return Result::ok;
        if (!handler(Packet{control, left.subspan(header, length)}))
            return Result::handler_error;
        used += header + length;
    }
    return Result::ok;
}

// The handler must not feed the same stream again, because the packet it holds may point into
// pending_, which a nested call would change.
Stream::Result Stream::feed(Bytes bytes, const Handler &handler) {
    size_t used = 0;
    Result result = Result::ok;
    if (pending_.empty()) {
        // The usual case: whole packets straight from the read buffer.
        result = split(bytes, handler, used);
        if (result == Result::ok)
            pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    } else {
        // The new bytes join the kept tail first, since a packet may begin in one read and end in
        // another.
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        result = split(pending_, handler, used);
        // Erased only after split has returned, as the packets it hands out are views into this
        // buffer.
        if (result == Result::ok)
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // After an error the position of the next packet is unknown, so the tail is worthless and the
    // connection is expected to end.
    if (result != Result::ok)
        pending_.clear();
    return result;
}

// Optional fields follow in a fixed order, each present only if its flag bit is set. They are read
// to check that they fit, but their contents are dropped.
bool parse_connect(const Packet &packet, Connect &connect) {
    Reader reader(packet.body);
    if (!reader.string(connect.protocol_name) || !reader.u8(connect.level) || !reader.u8(connect.flags) ||
        !reader.u16(connect.keep_alive) || !reader.string(connect.client_id))
        return false;
    std::string_view ignored;
    if ((connect.flags & 0x04) != 0 && (!reader.string(ignored) || !reader.string(ignored)))
        return false; // will topic and message
    if ((connect.flags & 0x80) != 0 && !reader.string(ignored))
        return false; // user name
    if ((connect.flags & 0x40) != 0 && !reader.string(ignored))
        return false; // password
    return true;
}

bool parse_publish(const Packet &packet, Publish &publish) {
    Reader reader(packet.body);
    // Bits 1 and 2 of the flags hold the QoS: flags 0x2 mean QoS 1.
    publish.qos = (packet.flags() >> 1) & 0x03;
    publish.packet_id = 0;
    if (!reader.string(publish.topic))
        return false;
    // The identifier exists only above QoS 0; reading it regardless would swallow the first two
    // payload bytes.
    if (publish.qos > 0 && !reader.u16(publish.packet_id))
        return false;
    publish.payload = reader.rest();
    return true;
}

bool parse_subscribe(const Packet &packet, Subscribe &subscribe) {
    Reader reader(packet.body);
    subscribe.filters.clear();
    if (!reader.u16(subscribe.packet_id))
        return false;
    // The filters have no count, so they run to the end of the body. A cut-off last entry fails
    // the whole packet, and the caller must then ignore the filters already collected.
    while (reader.left() > 0) {
        Subscription subscription;
        if (!reader.string(subscription.filter) || !reader.u8(subscription.qos))
            return false;
        subscribe.filters.push_back(subscription);
    }
    return true;
}

bool parse_unsubscribe(const Packet &packet, Unsubscribe &unsubscribe) {
    Reader reader(packet.body);
    unsubscribe.filters.clear();
    if (!reader.u16(unsubscribe.packet_id))
        return false;
    while (reader.left() > 0) {
        std::string_view filter;
        if (!reader.string(filter))
            return false;
        unsubscribe.filters.push_back(filter);
    }
    return true;
}

void append_remaining_length(std::string &out, size_t length) {
    // The test comes last so that length 0 still produces its one required byte. 321 gives C1 02:
    // the low seven bits 0x41 with the continuation bit, then 2.
    do {
        uint8_t digit = length & 0x7F;
        length >>= 7;
        if (length > 0)
            digit |= 0x80;
        out.push_back(static_cast<char>(digit));
    } while (length > 0);
}

bool encode_publish(std::string &out, std::string_view topic, Bytes payload) {
    // Two bytes for the topic's length, then topic and payload. A 5-byte topic with a 3-byte
    // payload gives 10, and 12 bytes in total with the control byte and one length byte.
    const size_t length = 2 + topic.size() + payload.size();
    if (topic.size() > 0xFFFF || length > kMaxRemainingLength)
        return false;
    // Reached only after the size checks, so on failure `out` keeps its old contents.
    out.clear();
    out.reserve(1 + kMaxLengthBytes + length);
    out.push_back(static_cast<char>(kPublish << 4));
    append_remaining_length(out, length);
    append_u16(out, static_cast<uint16_t>(topic.size()));
    out.append(topic);
    out.append(reinterpret_cast<const char *>(payload.data()), payload.size());
    return true;
}

std::string encode_connack(uint8_t session_present, uint8_t return_code) {
    return std::string{static_cast<char>(kConnack << 4), 0x02, static_cast<char>(session_present),
                       static_cast<char>(return_code)};
}

std::string encode_suback(uint16_t packet_id, const std::vector<uint8_t> &return_codes) {
    std::string out;
    out.push_back(static_cast<char>(kSuback << 4));
    // Two bytes of packet identifier plus one code per filter. The length is encoded rather than
    // fixed, as it passes one byte once there are more than 125 codes.
    append_remaining_length(out, 2 + return_codes.size());
    append_u16(out, packet_id);
    out.append(return_codes.begin(), return_codes.end());
    return out;
}

std::string encode_unsuback(uint16_t packet_id) {
    std::string out{static_cast<char>(kUnsuback << 4), 0x02};
    append_u16(out, packet_id);
    return out;
}

// The braces build a string of the two listed bytes, the second being zero; parentheses would mean
// a repeat count and a character.
std::string encode_pingresp() { return std::string{static_cast<char>(kPingresp << 4), 0x00}; }

} // namespace gtalk::mqtt
