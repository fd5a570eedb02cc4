// Encoders and decoders of the packets members exchange: type byte,
// length, big-endian integers and NUL-padded texts.
#include "mesh/mesh_packet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using Bytes = std::span<const uint8_t>;

// Turns packet structs into bytes and back, checking sizes and values in both directions. Encoders
// fill the caller's vector through a Writer, which puts the header first; decoders check the size
// against kTypes and then walk the payload with a Reader. For a byte stream, mesh_frame cuts out
// one packet and the decoder of its type takes the payload, while mesh_decode handles a buffer
// holding exactly one packet. Failures return false, and the decoders also leave a message in
// error. Writer and Reader calls must follow the same field order, since that order is the wire
// layout.
void format(std::string &error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void format(std::string &error, const char *fmt, ...) {
    // Longer messages are cut to 159 characters plus the NUL.
    char text[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    error = text;
}

// Builds one packet; a text that does not fit marks the packet as refused.
class Writer {
  public:
    // The header is written before the body, so the caller must know the length in advance and
    // then write exactly that many bytes. A length of 300 goes out as 00 00 01 2C after the type
    // byte.
    Writer(std::vector<uint8_t> &packet, MeshPacketType type, size_t length) : packet_(packet) {
        packet_.clear();
        packet_.reserve(kMeshHeaderSize + length);
        packet_.push_back(type);
        u32(static_cast<uint32_t>(length));
    }

    void u8(uint8_t value) { packet_.push_back(value); }
    void u16(uint16_t value) {
        // High byte first: 1883 becomes 07 5B.
        packet_.push_back(static_cast<uint8_t>(value >> 8));
        packet_.push_back(static_cast<uint8_t>(value));
    }
    void u32(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            packet_.push_back(static_cast<uint8_t>(value >> shift));
    }
    void u64(uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            packet_.push_back(static_cast<uint8_t>(value >> shift));
    }
    void raw(std::string_view text) { packet_.insert(packet_.end(), text.begin(), text.end()); }
    void raw(Bytes bytes) { packet_.insert(packet_.end(), bytes.begin(), bytes.end()); }
    // The receiver stops at the first NUL and never reads the last byte, so
    // a longer text or one holding a NUL would arrive changed.
    void text(std::string_view text, size_t field) {
        // One byte is kept for the NUL: a field of 8 takes at most 7 characters, and 8 are
        // refused.
        if (text.size() >= field || text.find('\0') != std::string_view::npos) {
            ok_ = false;
            return;
        }
        raw(text);
        // Pads to the full width, so the next field starts at a fixed offset whatever the length
        // of the text.
        packet_.insert(packet_.end(), field - text.size(), 0);
    }
    void zeros(size_t count) { packet_.insert(packet_.end(), count, 0); }
    // A refused text does not stop the writes that follow it; the refusal is remembered and shows
    // only here. The packet is emptied so that a half-built one cannot be sent.
    bool done() {
        if (!ok_)
            packet_.clear();
        return ok_;
    }

  private:
    // The caller's vector, filled in place; it must outlive the Writer.
    std::vector<uint8_t> &packet_;
    bool ok_ = true;
};

// Reads fields of a payload whose size was checked beforehand.
class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}

    // Each read moves at_ forward and none checks the end, so size_fits has to pass before a
    // Reader is used.
    uint8_t u8() { return bytes_[at_++]; }
    uint16_t u16() {
        // The bytes are widened to int before the shift, so the high byte is not lost: 07 5B gives
        // 1883.
        const uint16_t value = static_cast<uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
        at_ += 2;
        return value;
    }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | bytes_[at_++];
        return value;
    }
    uint64_t u64() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | bytes_[at_++];
        return value;
    }
    Bytes raw(size_t count) {
        // A view into the received bytes, not a copy; it is valid only as long as their buffer.
        const Bytes value = bytes_.subspan(at_, count);
        at_ += count;
        return value;
    }
    // The last byte of the field counts as NUL whatever was sent.
    std::string text(size_t field) {
        const Bytes bytes = raw(field);
        const auto *begin = reinterpret_cast<const char *>(bytes.data());
        // With a field of 8 holding eight letters and no NUL, the result is the first 7. The
        // string is a copy and may outlive the payload.
        return std::string(begin, strnlen(begin, field - 1));
    }
    // What follows the last field read; empty when nothing is left.
    Bytes rest() { return raw(bytes_.size() - at_); }

  private:
    Bytes bytes_;
    size_t at_ = 0;
};

// The size rule of one packet type: the exact payload size, or the smallest one if at_least is set
// because a part of variable length follows the fixed fields.
struct TypeInfo {
    const char *name;
    size_t size;
    bool at_least;
};

// Indexed by the packet type, so the rows must stand in the order of the MeshPacketType values; a
// new type needs its row at its own position.
constexpr TypeInfo kTypes[] = {
    {"Connect", kMeshConnectSize, false},
    {"Connack", kMeshConnackSize, false},
    {"Ping request", kMeshPingreqSize, false},
    {"Ping response", kMeshPingresSize, false},
    {"Publish", kMeshPublishMin, true},
    {"Add member", kMeshAddMemberSize, false},
    {"Add member acknowledgement", kMeshAckSize, false},
    {"Delete member", kMeshDeleteMemberSize, false},
    {"Delete member acknowledgement", kMeshAckSize, false},
    {"Conprov", kMeshConprovMin, true},
};

// Used twice on a received packet: on the length its header announces and again on the payload
// handed to the decoder. The type must already be known to be valid, as it is used as an index.
bool size_fits(MeshPacketType type, size_t size, std::string &error) {
    const TypeInfo &info = kTypes[type];
    // The upper limit matters mainly for the types with at_least set, whose own rule has no upper
    // end.
    if (size > kMeshPayloadMax) {
        format(error, "%s packet length %zu is above the maximum of %u\n", info.name, size, kMeshPayloadMax);
        return false;
    }
    if (info.at_least ? size >= info.size : size == info.size)
        return true;
    format(error, "%s packet is not of the correct size, got %d, required %s%d\n", info.name,
           static_cast<int>(size), info.at_least ? "at least " : "", static_cast<int>(info.size));
    return false;
}

bool status_valid(uint8_t status, std::string &error) {
    // kMeshStatusNoMemory is tested by itself because it lies outside the range that ends with
    // kMeshStatusAlreadyProvisioned. Encoders and decoders share this check, so a status that
    // cannot be sent is not accepted either.
    if (status <= kMeshStatusAlreadyProvisioned || status == kMeshStatusNoMemory)
        return true;
    format(error, "Invalid status code %02X\n", status);
    return false;
}

// Magic and version open CONNECT and CONPROV alike.
bool preamble(Reader &reader, const char *kind, std::string &error) {
    // Magic is compared before the version is read, so foreign data is reported as a wrong header,
    // not as an unsupported version. On success the reader stands on the first byte after the
    // version.
    const Bytes magic = reader.raw(kMeshMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kMeshMagic.begin())) {
        format(error, "Wrong packet header in %s packet\n", kind);
        return false;
    }
    const uint8_t version = reader.u8();
    if (version != kMeshVersion) {
        format(error, "Grouptalk version %u not supported\n", version);
        return false;
    }
    return true;
}

bool ack_encode(std::vector<uint8_t> &packet, MeshPacketType type, uint8_t status, std::string_view hostname) {
    std::string unused;
    // An invalid status returns before the Writer exists and leaves packet as it was; a refused
    // hostname empties it. Both return false.
    if (!status_valid(status, unused))
        return false;
    Writer writer(packet, type, kMeshAckSize);
    writer.u8(status);
    writer.text(hostname, kMeshHostnameField);
    return writer.done();
}

bool ack_decode(MeshPacketType type, Bytes payload, MeshMemberAck &ack, std::string &error) {
    if (!size_fits(type, payload.size(), error))
        return false;
    Reader reader(payload);
    const uint8_t status = reader.u8();
    if (!status_valid(status, error))
        return false;
    // Written only after both checks, so a refused packet leaves ack unchanged.
    ack.status = status;
    ack.hostname = reader.text(kMeshHostnameField);
    return true;
}

// The value is signed: -1 is allowed and travels as FF FF FF FF.
bool method_valid(int32_t method) { return method >= -1 && method <= 1; }
bool mechanism_valid(int32_t mechanism) { return mechanism >= 0 && mechanism <= 3; }

// Packet has to be named by the caller because it picks the alternative stored in decoded, while
// both acknowledgement decoders fill a MeshMemberAck.
template <class Packet, class Decoder>
bool decode_into(Bytes payload, MeshPacket &decoded, std::string &error, Decoder decoder) {
    // Decoding into a local keeps the former content of decoded when the decoder fails.
    Packet packet;
    if (!decoder(payload, packet, error))
        return false;
    decoded = std::move(packet);
    return true;
}

} // namespace

bool mesh_encode_connect(std::vector<uint8_t> &packet, const MeshConnect &connect) {
    Writer writer(packet, kMeshConnect, kMeshConnectSize);
    writer.raw(kMeshMagic);
    writer.u8(kMeshVersion);
    writer.text(connect.destination_hostname, kMeshHostnameField);
    writer.text(connect.destination_address, kMeshAddressField);
    writer.text(connect.source_hostname, kMeshHostnameField);
    writer.text(connect.source_address, kMeshAddressField);
    // Fills the packet up to its fixed size; mesh_decode_connect does not read these bytes.
    writer.zeros(kMeshReservedField);
    return writer.done();
}

bool mesh_encode_connack(std::vector<uint8_t> &packet, uint8_t status) {
    std::string unused;
    if (!status_valid(status, unused))
        return false;
    Writer writer(packet, kMeshConnack, kMeshConnackSize);
    writer.u8(status);
    return writer.done();
}

// Returns nothing because it cannot fail: only a text can make a Writer refuse, and a ping has
// none.
void mesh_encode_pingreq(std::vector<uint8_t> &packet, uint8_t ping_id, uint64_t round_trip_ms) {
    Writer writer(packet, kMeshPingreq, kMeshPingreqSize);
    writer.u8(ping_id);
    writer.u64(round_trip_ms);
}

void mesh_encode_pingres(std::vector<uint8_t> &packet, uint8_t ping_id) {
    Writer writer(packet, kMeshPingres, kMeshPingresSize);
    writer.u8(ping_id);
}

bool mesh_encode_publish(std::vector<uint8_t> &packet, std::string_view name, std::span<const uint8_t> topic,
                         std::span<const uint8_t> payload) {
    // Summed in 64 bits, so the total cannot wrap where size_t is narrower and slip under the
    // limit.
    const uint64_t length = kMeshPublishMin + uint64_t{topic.size()} + payload.size();
    // The topic length travels in 16 bits. A topic of 70000 bytes would be announced as 4464, and
    // the receiver would take the rest of it for payload.
    if (name.size() != kMeshNamespaceSize || topic.size() > std::numeric_limits<uint16_t>::max() ||
        length > kMeshPayloadMax)
        return false;
    Writer writer(packet, kMeshPublish, static_cast<size_t>(length));
    writer.raw(name);
    writer.u16(static_cast<uint16_t>(topic.size()));
    writer.raw(topic);
    // Carries no length of its own: it runs to the end of the packet, so it must be written last.
    writer.raw(payload);
    return writer.done();
}

bool mesh_encode_add_member(std::vector<uint8_t> &packet, const MeshAddMember &member) {
    // The same limits the decoder applies, so a record the receiver would refuse is not sent in
    // the first place.
    if (!method_valid(member.connection_method) || !mechanism_valid(member.resolve_mechanism))
        return false;
    Writer writer(packet, kMeshAddMember, kMeshAddMemberSize);
    writer.text(member.hostname, kMeshHostnameField);
    writer.u16(member.port);
    // The cast keeps the bit pattern, and the decoder's cast back to int32_t restores a -1.
    writer.u32(static_cast<uint32_t>(member.connection_method));
    writer.u32(static_cast<uint32_t>(member.resolve_mechanism));
    writer.text(member.static_address, kMeshAddressField);
    return writer.done();
}

bool mesh_encode_add_member_ack(std::vector<uint8_t> &packet, uint8_t status, std::string_view hostname) {
    return ack_encode(packet, kMeshAddMemberAck, status, hostname);
}

bool mesh_encode_delete_member(std::vector<uint8_t> &packet, std::string_view hostname) {
    Writer writer(packet, kMeshDeleteMember, kMeshDeleteMemberSize);
    writer.text(hostname, kMeshHostnameField);
    return writer.done();
}

bool mesh_encode_delete_member_ack(std::vector<uint8_t> &packet, uint8_t status, std::string_view hostname) {
    return ack_encode(packet, kMeshDeleteMemberAck, status, hostname);
}

bool mesh_encode_conprov(std::vector<uint8_t> &packet, std::string_view sender_hostname,
                         std::string_view provisioning, uint8_t flags) {
    // The fixed part is subtracted from the limit instead of being added to the size, so the
    // comparison cannot overflow.
    if (provisioning.size() > kMeshPayloadMax - kMeshConprovMin)
        return false;
    Writer writer(packet, kMeshConprov, kMeshConprovMin + provisioning.size());
    writer.raw(kMeshMagic);
    writer.u8(kMeshVersion);
    writer.u8(flags);
    writer.text(sender_hostname, kMeshHostnameField);
    writer.raw(provisioning);
    return writer.done();
}

// Picks the encoder by the type held in the variant. std::visit needs a call operator for each
// alternative, so a new packet type has to be added to the Visitor before this compiles.
bool mesh_encode(std::vector<uint8_t> &packet, const MeshPacket &decoded) {
    struct Visitor {
        std::vector<uint8_t> &packet;
        bool operator()(const MeshConnect &p) { return mesh_encode_connect(packet, p); }
        bool operator()(const MeshConnack &p) { return mesh_encode_connack(packet, p.status); }
        bool operator()(const MeshPingreq &p) {
            mesh_encode_pingreq(packet, p.ping_id, p.round_trip_ms);
            // The ping encoders return nothing, so success is reported for them here.
            return true;
        }
        bool operator()(const MeshPingres &p) {
            mesh_encode_pingres(packet, p.ping_id);
            return true;
        }
        bool operator()(const MeshPublish &p) { return mesh_encode_publish(packet, p.name, p.topic, p.payload); }
        bool operator()(const MeshAddMember &p) { return mesh_encode_add_member(packet, p); }
        bool operator()(const MeshAddMemberAck &p) { return mesh_encode_add_member_ack(packet, p.status, p.hostname); }
        bool operator()(const MeshDeleteMember &p) { return mesh_encode_delete_member(packet, p.hostname); }
        bool operator()(const MeshDeleteMemberAck &p) {
            return mesh_encode_delete_member_ack(packet, p.status, p.hostname);
        }
        bool operator()(const MeshConprov &p) {
            return mesh_encode_conprov(packet, p.sender_hostname, p.provisioning, p.flags);
        }
    };
    return std::visit(Visitor{packet}, decoded);
}

// Looks only at the type byte and the four length bytes; what follows may still be on its way. An
// impossible length is thus refused before its payload has been received.
bool mesh_decode_header(std::span<const uint8_t> bytes, MeshHeader &header, std::string &error) {
    if (bytes.size() < kMeshHeaderSize) {
        format(error, "Packet header is too short, got %d bytes, required %d\n", static_cast<int>(bytes.size()),
               static_cast<int>(kMeshHeaderSize));
        return false;
    }
    Reader reader(bytes);
    const uint8_t type = reader.u8();
    // Must come before size_fits, which uses the type as an index into kTypes.
    if (type > kMeshConprov) {
        format(error, "Packet type %02X is unknown\n", type);
        return false;
    }
    const uint32_t length = reader.u32();
    if (!size_fits(static_cast<MeshPacketType>(type), length, error))
        return false;
    header.type = static_cast<MeshPacketType>(type);
    header.length = length;
    return true;
}

// Takes the first packet from the start of a growing buffer. Suppose a header announces 20 bytes:
// with 15 bytes received, 10 follow the header and the caller has to wait; with 40 received, size
// is 25 and the other 15 belong to the next packet.
MeshFrame mesh_frame(std::span<const uint8_t> bytes, std::string &error) {
    MeshFrame frame;
    // Too little data is not an error: the frame goes back marked neither as packet nor as
    // invalid, and error stays untouched.
    if (bytes.size() < kMeshHeaderSize)
        return frame;
    if (!mesh_decode_header(bytes, frame.header, error)) {
        frame.result = MeshFrame::Result::invalid;
        return frame;
    }
    // The subtraction cannot wrap, as the buffer is known to hold at least a header.
    if (bytes.size() - kMeshHeaderSize < frame.header.length)
        return frame;
    frame.result = MeshFrame::Result::packet;
    // Points into the caller's buffer, so it must be used before those bytes are moved or dropped.
    frame.payload = bytes.subspan(kMeshHeaderSize, frame.header.length);
    frame.size = kMeshHeaderSize + frame.header.length;
    return frame;
}

bool mesh_decode_connect(std::span<const uint8_t> payload, MeshConnect &connect, std::string &error) {
    if (!size_fits(kMeshConnect, payload.size(), error))
        return false;
    Reader reader(payload);
    // Leaves the reader behind the version, where the four texts begin.
    if (!preamble(reader, "connect", error))
        return false;
    connect.destination_hostname = reader.text(kMeshHostnameField);
    connect.destination_address = reader.text(kMeshAddressField);
    connect.source_hostname = reader.text(kMeshHostnameField);
    connect.source_address = reader.text(kMeshAddressField);
    return true;
}

bool mesh_decode_connack(std::span<const uint8_t> payload, MeshConnack &connack, std::string &error) {
    // The size test runs first and stops the expression on failure, so payload[0] is read only
    // when it exists.
    if (!size_fits(kMeshConnack, payload.size(), error) || !status_valid(payload[0], error))
        return false;
    connack.status = payload[0];
    return true;
}

bool mesh_decode_pingreq(std::span<const uint8_t> payload, MeshPingreq &ping, std::string &error) {
    if (!size_fits(kMeshPingreq, payload.size(), error))
        return false;
    Reader reader(payload);
    ping.ping_id = reader.u8();
    ping.round_trip_ms = reader.u64();
    return true;
}

bool mesh_decode_pingres(std::span<const uint8_t> payload, MeshPingres &ping, std::string &error) {
    if (!size_fits(kMeshPingres, payload.size(), error))
        return false;
    ping.ping_id = payload[0];
    return true;
}

bool mesh_decode_publish(std::span<const uint8_t> payload, MeshPublish &publish, std::string &error) {
    if (!size_fits(kMeshPublish, payload.size(), error))
        return false;
    Reader reader(payload);
    const Bytes name = reader.raw(kMeshNamespaceSize);
    const uint16_t topic_length = reader.u16();
    // The length comes from the sender and must be checked before raw cuts the topic out. If 10
    // bytes follow the fixed part, a topic of 10 leaves an empty payload and one of 11 is refused.
    if (topic_length > payload.size() - kMeshPublishMin) {
        format(error, "Publish packet topic length %u is beyond the %d bytes left\n", topic_length,
               static_cast<int>(payload.size() - kMeshPublishMin));
        return false;
    }
    publish.name = std::string_view(reinterpret_cast<const char *>(name.data()), name.size());
    // Topic and payload stay views into the received bytes, so publish is usable only while those
    // exist.
    publish.topic = reader.raw(topic_length);
    publish.payload = reader.rest();
    return true;
}

bool mesh_decode_add_member(std::span<const uint8_t> payload, MeshAddMember &member, std::string &error) {
    if (!size_fits(kMeshAddMember, payload.size(), error))
        return false;
    Reader reader(payload);
    std::string hostname = reader.text(kMeshHostnameField);
    const uint16_t port = reader.u16();
    // FF FF FF FF becomes -1 here, which method_valid accepts.
    const auto method = static_cast<int32_t>(reader.u32());
    const auto mechanism = static_cast<int32_t>(reader.u32());
    // A value without a name would be saved into the member file, which
    // then no longer loads.
    if (!method_valid(method)) {
        format(error, "Connection method %d of the new member is invalid\n", method);
        return false;
    }
    if (!mechanism_valid(mechanism)) {
        format(error, "Resolve mechanism %d of the new member is invalid\n", mechanism);
        return false;
    }
    // The fields were held in locals until both checks passed, so a refused packet leaves member
    // unchanged. The address is read last because it follows the mechanism on the wire.
    member.hostname = std::move(hostname);
    member.port = port;
    member.connection_method = method;
    member.resolve_mechanism = mechanism;
    member.static_address = reader.text(kMeshAddressField);
    return true;
}

bool mesh_decode_add_member_ack(std::span<const uint8_t> payload, MeshMemberAck &ack, std::string &error) {
    return ack_decode(kMeshAddMemberAck, payload, ack, error);
}

bool mesh_decode_delete_member(std::span<const uint8_t> payload, MeshDeleteMember &member, std::string &error) {
    if (!size_fits(kMeshDeleteMember, payload.size(), error))
        return false;
    Reader reader(payload);
    member.hostname = reader.text(kMeshHostnameField);
    return true;
}

bool mesh_decode_delete_member_ack(std::span<const uint8_t> payload, MeshMemberAck &ack, std::string &error) {
    return ack_decode(kMeshDeleteMemberAck, payload, ack, error);
}

bool mesh_decode_conprov(std::span<const uint8_t> payload, MeshConprov &conprov, std::string &error) {
    if (!size_fits(kMeshConprov, payload.size(), error))
        return false;
    Reader reader(payload);
    if (!preamble(reader, "conprov", error))
        return false;
    conprov.flags = reader.u8();
    conprov.sender_hostname = reader.text(kMeshHostnameField);
    // The provisioning text has neither a length field nor a terminator; the payload size alone
    // ends it. It may be empty, and mesh_take_provisioning then rejects it as malformed.
    const Bytes text = reader.rest();
    conprov.provisioning.assign(reinterpret_cast<const char *>(text.data()), text.size());
    return true;
}

bool mesh_decode(std::span<const uint8_t> packet, MeshPacket &decoded, std::string &error) {
    MeshHeader header;
    if (!mesh_decode_header(packet, header, error))
        return false;
    // Cannot wrap: mesh_decode_header has already refused anything shorter than a header.
    const size_t have = packet.size() - kMeshHeaderSize;
    // Stricter than mesh_frame: surplus bytes after the packet are an error here, not the start of
    // another packet.
    if (have != header.length) {
        format(error, "Packet length field says %u bytes but %zu follow the header\n", header.length, have);
        return false;
    }
    const Bytes payload = packet.subspan(kMeshHeaderSize);
    switch (header.type) {
    case kMeshConnect:
        return decode_into<MeshConnect>(payload, decoded, error, mesh_decode_connect);
    case kMeshConnack:
        return decode_into<MeshConnack>(payload, decoded, error, mesh_decode_connack);
    case kMeshPingreq:
        return decode_into<MeshPingreq>(payload, decoded, error, mesh_decode_pingreq);
    case kMeshPingres:
        return decode_into<MeshPingres>(payload, decoded, error, mesh_decode_pingres);
    case kMeshPublish:
        return decode_into<MeshPublish>(payload, decoded, error, mesh_decode_publish);
    case kMeshAddMember:
        return decode_into<MeshAddMember>(payload, decoded, error, mesh_decode_add_member);
    case kMeshAddMemberAck:
        return decode_into<MeshAddMemberAck>(payload, decoded, error, mesh_decode_add_member_ack);
    case kMeshDeleteMember:
        return decode_into<MeshDeleteMember>(payload, decoded, error, mesh_decode_delete_member);
    case kMeshDeleteMemberAck:
        return decode_into<MeshDeleteMemberAck>(payload, decoded, error, mesh_decode_delete_member_ack);
    case kMeshConprov:
        return decode_into<MeshConprov>(payload, decoded, error, mesh_decode_conprov);
    }
    // Reached only by a type value that has no case above.
    return false;
}
