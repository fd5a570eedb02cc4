#pragma once

// MQTT 3.1.1 packets as the local broker and the cloud broker link see them:
// framing of a byte stream into packets, bounds-checked field reads, the
// decoders of the packets a broker receives and the encoders of its answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gtalk::mqtt {

using Bytes = std::span<const uint8_t>;

enum PacketType : uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// Largest value of the remaining-length field (four 7-bit groups).
constexpr size_t kMaxRemainingLength = 268435455;

struct Packet {
    uint8_t control = 0;
    Bytes body; // the variable header and payload

    uint8_t type() const { return control >> 4; }
    uint8_t flags() const { return control & 0x0F; }
};

// Field reads over one packet body; every read is checked against the bytes
// left and a short packet is reported once, by the read that failed.
class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}

    bool u8(uint8_t &value);
    bool u16(uint16_t &value);
    bool bytes(size_t count, Bytes &value);
    // A two-byte length followed by that many bytes.
    bool string(std::string_view &value);
    size_t left() const { return bytes_.size() - offset_; }
    Bytes rest();

  private:
    bool need(size_t count);

    Bytes bytes_;
    size_t offset_ = 0;
};

// Splits a byte stream into packets: bytes of an incomplete packet are kept
// until the rest arrives, and one feed may hold several packets.
class Stream {
  public:
    enum class Result { ok, parse_error, handler_error };
    // Returns false to stop the stream; the packet's bytes are valid only
    // during the call.
    using Handler = std::function<bool(const Packet &)>;

    Result feed(Bytes bytes, const Handler &handler);
    // Bytes of a packet that has not fully arrived yet.
    size_t pending() const { return pending_.size(); }

  private:
    // Hands every complete packet of `bytes` to the handler; `used` is the
    // count of bytes that belong to handed packets.
    Result split(Bytes bytes, const Handler &handler, size_t &used);

    std::vector<uint8_t> pending_;
};

struct Connect {
    std::string_view protocol_name;
    uint8_t level = 0;
    uint8_t flags = 0;
    uint16_t keep_alive = 0;
    std::string_view client_id;
};

struct Publish {
    uint8_t qos = 0;
    uint16_t packet_id = 0; // only with a QoS above 0
    std::string_view topic;
    Bytes payload;
};

struct Subscription {
    std::string_view filter;
    uint8_t qos = 0;
};

struct Subscribe {
    uint16_t packet_id = 0;
    std::vector<Subscription> filters;
};

struct Unsubscribe {
    uint16_t packet_id = 0;
    std::vector<std::string_view> filters;
};

// Decoders: false when a field does not fit into the packet. The results
// point into the packet's bytes.
bool parse_connect(const Packet &packet, Connect &connect);
bool parse_publish(const Packet &packet, Publish &publish);
bool parse_subscribe(const Packet &packet, Subscribe &subscribe);
bool parse_unsubscribe(const Packet &packet, Unsubscribe &unsubscribe);

// Encoders of what the broker sends.
void append_remaining_length(std::string &out, size_t length);
// PUBLISH with QoS 0, no retain and no packet identifier; false when the
// topic does not fit its two-byte length.
bool encode_publish(std::string &out, std::string_view topic, Bytes payload);
std::string encode_connack(uint8_t session_present, uint8_t return_code);
std::string encode_suback(uint16_t packet_id, const std::vector<uint8_t> &return_codes);
std::string encode_unsuback(uint16_t packet_id);
std::string encode_pingresp();

} // namespace gtalk::mqtt
