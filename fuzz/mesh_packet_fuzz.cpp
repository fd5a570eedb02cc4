// Member mesh packets from arbitrary peer bytes: the stream is split into
// packets, each decoded; whatever decodes must encode again and decode to
// the same fields, and the decoders must agree with the stream splitter.
#include "mesh/mesh_packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every field of a decoded packet, to compare two decodings.
std::string fields(const MeshPacket &packet) {
    // std::visit needs an overload for each packet type, so a new type fails to compile until it
    // is added. A new field gives no such warning: left out here, its loss in encoding would go
    // unnoticed.
    struct Visitor {
        std::string operator()(const MeshConnect &p) {
            return p.destination_hostname + '|' + p.destination_address + '|' + p.source_hostname + '|' +
                   p.source_address;
        }
        std::string operator()(const MeshConnack &p) { return std::to_string(p.status); }
        std::string operator()(const MeshPingreq &p) {
            return std::to_string(p.ping_id) + '|' + std::to_string(p.round_trip_ms);
        }
        std::string operator()(const MeshPingres &p) { return std::to_string(p.ping_id); }
        std::string operator()(const MeshPublish &p) {
            // Built from iterators, so NUL bytes inside topic and payload are kept and compared.
            return std::string(p.name) + '|' + std::string(p.topic.begin(), p.topic.end()) + '|' +
                   std::string(p.payload.begin(), p.payload.end());
        }
        std::string operator()(const MeshAddMember &p) {
            return p.hostname + '|' + std::to_string(p.port) + '|' + std::to_string(p.connection_method) + '|' +
                   std::to_string(p.resolve_mechanism) + '|' + p.static_address;
        }
        std::string operator()(const MeshAddMemberAck &p) { return std::to_string(p.status) + '|' + p.hostname; }
        std::string operator()(const MeshDeleteMember &p) { return p.hostname; }
        std::string operator()(const MeshDeleteMemberAck &p) { return std::to_string(p.status) + '|' + p.hostname; }
        std::string operator()(const MeshConprov &p) {
            return std::to_string(p.flags) + '|' + p.sender_hostname + '|' + p.provisioning;
        }
    };
    // The index tells apart types with equal fields: both acknowledgements with status 0 and
    // hostname h would otherwise read "0|h".
    return std::to_string(packet.index()) + ':' + std::visit(Visitor{}, packet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> stream(data, size);
    while (!stream.empty()) {
        std::string error;
        const MeshFrame frame = mesh_frame(stream, error);
        if (frame.result == MeshFrame::Result::invalid) {
            // The whole-packet decoder refuses the same header.
            MeshPacket unused;
            std::string again;
            // A refusal must also come with a reason, so an empty error is a failure even if both
            // decoders refuse.
            if (mesh_decode(stream, unused, again) || error.empty())
                __builtin_trap();
            break;
        }
        if (frame.result == MeshFrame::Result::incomplete) {
            MeshPacket unused;
            // A packet cut short must not decode as if it were whole.
            if (mesh_decode(stream, unused, error))
                __builtin_trap();
            break;
        }
        // Checked before first() and subspan() below, which are undefined for a size beyond the
        // span.
        if (frame.size > stream.size() || frame.payload.size() != frame.header.length)
            __builtin_trap();
        MeshPacket decoded;
        if (mesh_decode(stream.first(frame.size), decoded, error)) {
            std::vector<uint8_t> encoded;
            MeshPacket back;
            std::string unused;
            // The comparison is of fields, not bytes, so the encoder may write a packet
            // differently from the peer. The order matters: back is meaningful only after its
            // decode succeeded.
            if (!mesh_encode(encoded, decoded) || !mesh_decode(encoded, back, unused) ||
                fields(back) != fields(decoded))
                __builtin_trap();
        } else if (error.empty()) {
            // A well framed packet may still be refused for its content, but not silently. The
            // error string is new on each pass, so an earlier message can't hide this.
            __builtin_trap();
        }
        // Moves on even after a refused packet, so one bad payload doesn't hide those behind it.
        // The loop relies on frame.size being above zero.
        stream = stream.subspan(frame.size);
    }
    return 0;
}
