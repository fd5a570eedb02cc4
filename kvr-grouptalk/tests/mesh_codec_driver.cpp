// Member packet codec on the command line, for the peer test that builds and
// parses packets on its own:
//   decode FILE            prints the fields as key=value lines, or the
//                          refusal on one line with exit status 1
//   encode TYPE FIELDS...  writes the packet to standard output
#include "hex_text.h"
#include "mesh/mesh_packet.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads two digits per byte, so "aabb" gives AA BB and an empty text gives no bytes. The condition
// i + 1 < size also keeps an empty text from wrapping below zero, and it leaves a last single
// digit unread. A pair that does not start like a hex number makes std::stoul throw.
std::vector<uint8_t> bytes_of_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// std::visit picks the overload for the packet type held. There is no catch-all overload, so a
// type added to MeshPacket does not compile until it is printed here too. Topic, payload and
// provisioning are printed as hex because they may hold line breaks or zero bytes, which would
// upset the key=value lines.
void print_fields(const MeshPacket &packet) {
    struct Visitor {
        void operator()(const MeshConnect &p) {
            std::printf("type=connect\ndestination_hostname=%s\ndestination_address=%s\nsource_hostname=%s\n"
                        "source_address=%s\n",
                        p.destination_hostname.c_str(), p.destination_address.c_str(), p.source_hostname.c_str(),
                        p.source_address.c_str());
        }
        void operator()(const MeshConnack &p) { std::printf("type=connack\nstatus=%u\n", p.status); }
        void operator()(const MeshPingreq &p) {
            // The cast makes the argument match %llu on platforms where the 64-bit type is
            // unsigned long.
            std::printf("type=pingreq\nping_id=%u\nround_trip_ms=%llu\n", p.ping_id,
                        static_cast<unsigned long long>(p.round_trip_ms));
        }
        void operator()(const MeshPingres &p) { std::printf("type=pingres\nping_id=%u\n", p.ping_id); }
        void operator()(const MeshPublish &p) {
            // The name is a view into the packet with no NUL behind it, so the precision of 4 is
            // what stops printf from reading on.
            std::printf("type=publish\nname=%.4s\ntopic=%s\npayload=%s\n", p.name.data(), hex_of(p.topic).c_str(),
                        hex_of(p.payload).c_str());
        }
        void operator()(const MeshAddMember &p) {
            std::printf("type=add_member\nhostname=%s\nport=%u\nconnection_method=%d\nresolve_mechanism=%d\n"
                        "static_address=%s\n",
                        p.hostname.c_str(), p.port, p.connection_method, p.resolve_mechanism,
                        p.static_address.c_str());
        }
        void operator()(const MeshAddMemberAck &p) {
            std::printf("type=add_member_ack\nstatus=%u\nhostname=%s\n", p.status, p.hostname.c_str());
        }
        void operator()(const MeshDeleteMember &p) {
            std::printf("type=delete_member\nhostname=%s\n", p.hostname.c_str());
        }
        void operator()(const MeshDeleteMemberAck &p) {
            std::printf("type=delete_member_ack\nstatus=%u\nhostname=%s\n", p.status, p.hostname.c_str());
        }
        void operator()(const MeshConprov &p) {
            std::printf("type=conprov\nflags=%u\nsender_hostname=%s\nprovisioning=%s\n", p.flags,
                        p.sender_hostname.c_str(), hex_of(std::span(reinterpret_cast<const uint8_t *>(
                                                                         p.provisioning.data()),
                                                                     p.provisioning.size()))
                                                       .c_str());
        }
    };
    std::visit(Visitor{}, packet);
}

// The exit status tells the caller what happened: 0 for printed fields, 1 for a refused packet, 2
// for a file that cannot be opened.
int decode(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    // A decoded publish packet holds views into these bytes, so they must stay alive and unchanged
    // until print_fields is done.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    MeshPacket packet;
    std::string error;
    if (!mesh_decode(bytes, packet, error)) {
        // The refusal goes to standard output, where the caller reads it, and it brings its own
        // line end, so none is added.
        std::fputs(error.c_str(), stdout);
        return 1;
    }
    print_fields(packet);
    return 0;
}

// Base 0 accepts decimal, 0x hex and octal with a leading 0: "0x1F" is 31 and "010" is 8. The cast
// keeps the low eight bits, and text without a number gives 0.
uint8_t u8(const char *text) { return static_cast<uint8_t>(std::strtoul(text, nullptr, 0)); }

int encode(const std::string &type, std::vector<std::string> f) {
    std::vector<uint8_t> packet;
    bool ok = false;
    // Called behind the type comparison, so the message names the type that was asked for. On a
    // wrong count the chain below goes on, no other type matches, ok stays false and the program
    // ends with status 1. This check also guards the f[...] accesses.
    auto need = [&](size_t count) {
        if (f.size() == count)
            return true;
        std::fprintf(stderr, "%s needs %zu fields\n", type.c_str(), count);
        return false;
    };
    if (type == "connect" && need(4))
        ok = mesh_encode_connect(packet, MeshConnect{f[0], f[1], f[2], f[3]});
    else if (type == "connack" && need(1))
        ok = mesh_encode_connack(packet, u8(f[0].c_str()));
    else if (type == "pingreq" && need(2)) {
        // No refusal is read from the two ping encoders, so ok is set by hand.
        mesh_encode_pingreq(packet, u8(f[0].c_str()), std::strtoull(f[1].c_str(), nullptr, 0));
        ok = true;
    } else if (type == "pingres" && need(1)) {
        mesh_encode_pingres(packet, u8(f[0].c_str()));
        ok = true;
    } else if (type == "publish" && need(3))
        ok = mesh_encode_publish(packet, f[0], bytes_of_hex(f[1]), bytes_of_hex(f[2]));
    else if (type == "add_member" && need(5))
        ok = mesh_encode_add_member(packet, MeshAddMember{f[0], static_cast<uint16_t>(std::stoul(f[1])),
                                                          std::stoi(f[2]), std::stoi(f[3]), f[4]});
    else if (type == "add_member_ack" && need(2))
        ok = mesh_encode_add_member_ack(packet, u8(f[0].c_str()), f[1]);
    else if (type == "delete_member" && need(1))
        ok = mesh_encode_delete_member(packet, f[0]);
    else if (type == "delete_member_ack" && need(2))
        ok = mesh_encode_delete_member_ack(packet, u8(f[0].c_str()), f[1]);
    else if (type == "conprov" && need(2))
        ok = mesh_encode_conprov(packet, f[0], f[1]);
    if (!ok) {
        std::fprintf(stderr, "refused\n");
        return 1;
    }
    // Packets contain zero bytes, so they are written by size and not as text. Standard output
    // stays empty after a refusal, since that path returns earlier.
    std::fwrite(packet.data(), 1, packet.size(), stdout);
    return 0;
}

} // namespace

// args leaves out the program name, so args[1] and argv[2] are the same argument. "encode TYPE"
// without fields is accepted here and then refused by the field count in encode.
int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "decode")
        return decode(argv[2]);
    if (args.size() >= 2 && args[0] == "encode")
        return encode(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::fprintf(stderr, "usage: %s decode FILE | encode TYPE FIELDS...\n", argv[0]);
    return 2;
}
