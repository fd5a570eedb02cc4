#pragma once

// Packets of the grouptalk protocol between members: a type byte, a 4-byte
// big-endian payload length, the payload. Integers are big-endian; texts are
// NUL-padded fixed-size fields whose last byte the receiver treats as NUL.
//
// Encoders refuse what a receiver would refuse (texts that do not fit their
// field, invalid status codes, payloads above the cap). Decoders read only
// the bytes they are given and, on failure, leave the message the session
// logs in `error`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum MeshPacketType : uint8_t {
    kMeshConnect = 0,
    kMeshConnack = 1,
    kMeshPingreq = 2,
    kMeshPingres = 3,
    kMeshPublish = 4,
    kMeshAddMember = 5,
    kMeshAddMemberAck = 6,
    kMeshDeleteMember = 7,
    kMeshDeleteMemberAck = 8,
    kMeshConprov = 9,
};

// CONNACK and acknowledgement status codes.
enum MeshStatus : uint8_t {
    kMeshStatusSuccess = 0,
    kMeshStatusRefused = 1,
    kMeshStatusProvisioningRejected = 2,
    kMeshStatusStoringFailed = 3,
    kMeshStatusAlreadyProvisioned = 4,
    kMeshStatusNoMemory = 255,
};

constexpr size_t kMeshHeaderSize = 5;
constexpr uint8_t kMeshVersion = 1;
constexpr std::string_view kMeshMagic = "GTLK";
constexpr size_t kMeshHostnameField = 64;
constexpr size_t kMeshAddressField = 46;
constexpr size_t kMeshReservedField = 256;
constexpr size_t kMeshNamespaceSize = 4;

// Largest payload accepted. PUBLISH carries the database daemon's messages,
// which reach several MiB; 64 MiB leaves room for those and their cipher
// padding while keeping a bogus length from reserving unbounded memory.
constexpr uint32_t kMeshPayloadMax = 64u << 20;

constexpr size_t kMeshConnectSize = 481;
constexpr size_t kMeshConnackSize = 1;
constexpr size_t kMeshPingreqSize = 9;
constexpr size_t kMeshPingresSize = 1;
constexpr size_t kMeshPublishMin = 6;
constexpr size_t kMeshAddMemberSize = 120;
constexpr size_t kMeshAckSize = 65;
constexpr size_t kMeshDeleteMemberSize = 64;
constexpr size_t kMeshConprovMin = 70;

struct MeshConnect {
    std::string destination_hostname; // at most 63 bytes
    std::string destination_address;  // at most 45 bytes, as used by the sender
    std::string source_hostname;
    std::string source_address;
};

struct MeshConnack {
    uint8_t status = kMeshStatusSuccess;
};

struct MeshPingreq {
    uint8_t ping_id = 0;
    uint64_t round_trip_ms = 0; // the sender's last measurement towards the receiver
};

struct MeshPingres {
    uint8_t ping_id = 0;
};

// Views into the decoded bytes: valid as long as those are.
struct MeshPublish {
    std::string_view name; // 4 bytes, not NUL-terminated
    std::span<const uint8_t> topic;
    std::span<const uint8_t> payload;
};

struct MeshAddMember {
    std::string hostname;
    uint16_t port = 0;
    int32_t connection_method = -1;
    int32_t resolve_mechanism = 0;
    std::string static_address;
};

struct MeshMemberAck {
    uint8_t status = kMeshStatusSuccess;
    std::string hostname;
};

struct MeshDeleteMember {
    std::string hostname;
};

struct MeshConprov {
    uint8_t flags = 0;
    std::string sender_hostname;
    std::string provisioning; // JSON text
};

// ADD MEMBER ACK and DELETE MEMBER ACK share their layout; the type tells
// them apart.
struct MeshAddMemberAck : MeshMemberAck {};
struct MeshDeleteMemberAck : MeshMemberAck {};

using MeshPacket = std::variant<MeshConnect, MeshConnack, MeshPingreq, MeshPingres, MeshPublish, MeshAddMember,
                                MeshAddMemberAck, MeshDeleteMember, MeshDeleteMemberAck, MeshConprov>;

// Encoders: replace `packet` with the whole packet, header included.
bool mesh_encode_connect(std::vector<uint8_t> &packet, const MeshConnect &connect);
bool mesh_encode_connack(std::vector<uint8_t> &packet, uint8_t status);
void mesh_encode_pingreq(std::vector<uint8_t> &packet, uint8_t ping_id, uint64_t round_trip_ms);
void mesh_encode_pingres(std::vector<uint8_t> &packet, uint8_t ping_id);
// False when the name is not 4 bytes, the topic does not fit its length
// field or the payload would exceed the cap.
bool mesh_encode_publish(std::vector<uint8_t> &packet, std::string_view name, std::span<const uint8_t> topic,
                         std::span<const uint8_t> payload);
bool mesh_encode_add_member(std::vector<uint8_t> &packet, const MeshAddMember &member);
bool mesh_encode_add_member_ack(std::vector<uint8_t> &packet, uint8_t status, std::string_view hostname);
bool mesh_encode_delete_member(std::vector<uint8_t> &packet, std::string_view hostname);
bool mesh_encode_delete_member_ack(std::vector<uint8_t> &packet, uint8_t status, std::string_view hostname);
bool mesh_encode_conprov(std::vector<uint8_t> &packet, std::string_view sender_hostname,
                         std::string_view provisioning, uint8_t flags = 0);
bool mesh_encode(std::vector<uint8_t> &packet, const MeshPacket &decoded);

struct MeshHeader {
    MeshPacketType type = kMeshConnect;
    uint32_t length = 0;
};

// Checks a header: known type, length within the cap and of the size the
// type requires, so that a stream reader knows before buffering a payload
// whether it may ever be accepted.
bool mesh_decode_header(std::span<const uint8_t> bytes, MeshHeader &header, std::string &error);

// Splitting a byte stream: `incomplete` until a whole packet is there, then
// `packet` with its header and payload; `invalid` when the header is refused.
struct MeshFrame {
    enum class Result { incomplete, packet, invalid };
    Result result = Result::incomplete;
    MeshHeader header;
    std::span<const uint8_t> payload;
    size_t size = 0; // header and payload, bytes used from the stream
};
MeshFrame mesh_frame(std::span<const uint8_t> bytes, std::string &error);

// Payload decoders, each for the payload of its own type.
bool mesh_decode_connect(std::span<const uint8_t> payload, MeshConnect &connect, std::string &error);
bool mesh_decode_connack(std::span<const uint8_t> payload, MeshConnack &connack, std::string &error);
bool mesh_decode_pingreq(std::span<const uint8_t> payload, MeshPingreq &ping, std::string &error);
bool mesh_decode_pingres(std::span<const uint8_t> payload, MeshPingres &ping, std::string &error);
bool mesh_decode_publish(std::span<const uint8_t> payload, MeshPublish &publish, std::string &error);
bool mesh_decode_add_member(std::span<const uint8_t> payload, MeshAddMember &member, std::string &error);
bool mesh_decode_add_member_ack(std::span<const uint8_t> payload, MeshMemberAck &ack, std::string &error);
bool mesh_decode_delete_member(std::span<const uint8_t> payload, MeshDeleteMember &member, std::string &error);
bool mesh_decode_delete_member_ack(std::span<const uint8_t> payload, MeshMemberAck &ack, std::string &error);
bool mesh_decode_conprov(std::span<const uint8_t> payload, MeshConprov &conprov, std::string &error);

// Exactly one whole packet: missing and trailing bytes are refused.
bool mesh_decode(std::span<const uint8_t> packet, MeshPacket &decoded, std::string &error);
