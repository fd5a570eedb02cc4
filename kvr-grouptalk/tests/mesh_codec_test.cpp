// The member packets byte for byte: golden packets written out by hand from
// the packet layouts, the decoders' refusals, the receiver's view of text
// fields, what the encoders refuse, and splitting a stream into packets.
#include "hex_text.h"
#include "mesh/mesh_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A text field as it travels: the text, then NUL bytes up to the field size.
std::string field(const std::string &text, size_t size) { return text + std::string(size - text.size(), '\0'); }

// Converting char to uint8_t keeps the bit pattern, so '\xE1' becomes 0xE1 even where char is
// signed.
Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Everything a decoded packet holds, for comparisons.
std::string describe(const MeshPacket &packet) {
    // Turns a packet into text that no longer refers to the received bytes. Topic and payload are
    // written as hex, so zero bytes stay visible in a failure message. The two acknowledgements
    // hold the same fields and are told apart by their prefixes, "add-ack" and "delete-ack".
    struct Visitor {
        std::string operator()(const MeshConnect &p) {
            return "connect " + p.destination_hostname + "|" + p.destination_address + "|" + p.source_hostname + "|" +
                   p.source_address;
        }
        std::string operator()(const MeshConnack &p) { return "connack " + std::to_string(p.status); }
        std::string operator()(const MeshPingreq &p) {
            return "pingreq " + std::to_string(p.ping_id) + "|" + std::to_string(p.round_trip_ms);
        }
        std::string operator()(const MeshPingres &p) { return "pingres " + std::to_string(p.ping_id); }
        std::string operator()(const MeshPublish &p) {
            return "publish " + std::string(p.name) + "|" + hex_of(p.topic) + "|" + hex_of(p.payload);
        }
        std::string operator()(const MeshAddMember &p) {
            return "add " + p.hostname + "|" + std::to_string(p.port) + "|" + std::to_string(p.connection_method) +
                   "|" + std::to_string(p.resolve_mechanism) + "|" + p.static_address;
        }
        std::string operator()(const MeshAddMemberAck &p) {
            return "add-ack " + std::to_string(p.status) + "|" + p.hostname;
        }
        std::string operator()(const MeshDeleteMember &p) { return "delete " + p.hostname; }
        std::string operator()(const MeshDeleteMemberAck &p) {
            return "delete-ack " + std::to_string(p.status) + "|" + p.hostname;
        }
        std::string operator()(const MeshConprov &p) {
            return "conprov " + std::to_string(p.flags) + "|" + p.sender_hostname + "|" + p.provisioning;
        }
    };
    return std::visit(Visitor{}, packet);
}

// Must stay at or below 185 bytes: the conprov golden packet writes 70 plus this size into the
// last byte of the length field and leaves the other three at zero, and 255 is the most one byte
// holds.
const std::string kProvisioning =
    R"({"members": [{"hostname": "mod-a", "port": 2002, "connection_method": "LAN", )"
    R"("resolve_mechanism": "STATIC", "address": "10.0.0.1"}], "namespaces": [{"name": "****", "key": "k"}]})";

// These live at namespace scope because MeshPublish holds views. Buffers local to golden_packets
// would be gone by the time its packets are used.
const Bytes kTopic = {0x10, 0x20, 0x30};
const Bytes kPayload = {0xAA, 0xBB};

// The same pair serves both directions: encoding packet must give wire, and decoding wire must
// give packet. The name labels failures.
struct Golden {
    const char *name;
    std::string wire;
    MeshPacket packet;
};

// A packet starts with one type byte and a four-byte length, highest byte first, that counts the
// payload without the header. For connect 00 00 01 E1 is 481: 4 bytes of magic, 1 of version, 64 +
// 46 + 64 + 46 of text and 256 more that are sent as zeros.
std::vector<Golden> golden_packets() {
    using namespace std::string_literals;
    // Literals with zero bytes need the s suffix, because a plain literal would end at its first
    // NUL. Numbers travel highest byte first: port 2002 is 07 D2, and connection method -1 is FF
    // FF FF FF. Publish puts a two-byte topic length behind the name, so OLEP with three topic and
    // two payload bytes has length 4 + 2 + 3 + 2 = 11.
    return {
        {"connect",
         "\x00\x00\x00\x01\xE1"s + "GTLK\x01" + field("mod-b", 64) + field("192.168.1.12", 46) + field("mod-a", 64) +
             field("192.168.1.11", 46) + std::string(256, '\0'),
         MeshConnect{"mod-b", "192.168.1.12", "mod-a", "192.168.1.11"}},
        {"connect with an IPv6 destination",
         "\x00\x00\x00\x01\xE1"s + "GTLK\x01" + field("b", 64) + field("fe80::1", 46) + field("a", 64) +
             field("", 46) + std::string(256, '\0'),
         MeshConnect{"b", "fe80::1", "a", ""}},
        {"connack success", "\x01\x00\x00\x00\x01\x00"s, MeshConnack{kMeshStatusSuccess}},
        {"connack already provisioned", "\x01\x00\x00\x00\x01\x04"s, MeshConnack{kMeshStatusAlreadyProvisioned}},
        {"connack out of memory", "\x01\x00\x00\x00\x01\xFF"s, MeshConnack{kMeshStatusNoMemory}},
        {"pingreq", "\x02\x00\x00\x00\x09\x07\x01\x02\x03\x04\x05\x06\x07\x08"s,
         MeshPingreq{7, 0x0102030405060708ull}},
        {"pingreq first", "\x02\x00\x00\x00\x09\xFF\x00\x00\x00\x00\x00\x00\x00\x00"s, MeshPingreq{255, 0}},
        {"pingres", "\x03\x00\x00\x00\x01\x07"s, MeshPingres{7}},
        {"publish", "\x04\x00\x00\x00\x0B"s + "OLEP\x00\x03\x10\x20\x30\xAA\xBB"s,
         MeshPublish{"OLEP", kTopic, kPayload}},
        {"publish without topic or payload", "\x04\x00\x00\x00\x06"s + "****\x00\x00"s, MeshPublish{"****", {}, {}}},
        {"add member static",
         "\x05\x00\x00\x00\x78"s + field("mod-c", 64) + "\x07\xD2" + "\x00\x00\x00\x00"s + "\x00\x00\x00\x00"s +
             field("10.0.0.3", 46),
         MeshAddMember{"mod-c", 2002, 0, 0, "10.0.0.3"}},
        {"add member through the broker",
         "\x05\x00\x00\x00\x78"s + field("mod-d", 64) + "\xFF\xFF" + "\x00\x00\x00\x01"s + "\x00\x00\x00\x02"s +
             field("", 46),
         MeshAddMember{"mod-d", 65535, 1, 2, ""}},
        {"add member without method",
         "\x05\x00\x00\x00\x78"s + field("mod-e", 64) + "\x00\x00"s + "\xFF\xFF\xFF\xFF" + "\x00\x00\x00\x03"s +
             field("", 46),
         MeshAddMember{"mod-e", 0, -1, 3, ""}},
        {"add member ack", "\x06\x00\x00\x00\x41\x03"s + field("mod-c", 64),
         MeshAddMemberAck{{kMeshStatusStoringFailed, "mod-c"}}},
        {"delete member", "\x07\x00\x00\x00\x40"s + field("mod-c", 64), MeshDeleteMember{"mod-c"}},
        {"delete member ack", "\x08\x00\x00\x00\x41\x00"s + field("mod-c", 64),
         MeshDeleteMemberAck{{kMeshStatusSuccess, "mod-c"}}},
        {"conprov",
         "\x09\x00\x00\x00"s + static_cast<char>(70 + kProvisioning.size()) + "GTLK\x01\x00"s + field("mod-a", 64) +
             kProvisioning,
         MeshConprov{0, "mod-a", kProvisioning}},
        {"conprov without text", "\x09\x00\x00\x00\x46"s + "GTLK\x01\x00"s + field("mod-a", 64),
         MeshConprov{0, "mod-a", ""}},
    };
}

TEST(MeshGolden, EncodersWriteTheGoldenBytes) {
    for (const Golden &g : golden_packets()) {
        Bytes packet{0xEE}; // whatever was there is replaced
        // An assertion rather than an expectation, since comparing bytes makes no sense once the
        // encoder has refused.
        ASSERT_TRUE(mesh_encode(packet, g.packet)) << g.name;
        EXPECT_EQ(hex_of(packet), hex_of(bytes(g.wire))) << g.name;
    }
}

TEST(MeshGolden, DecodersReadTheGoldenBytes) {
    for (const Golden &g : golden_packets()) {
        // Needs a name of its own: the views in a decoded publish packet point into it until
        // describe has run.
        const Bytes wire = bytes(g.wire);
        MeshPacket decoded;
        std::string error;
        ASSERT_TRUE(mesh_decode(wire, decoded, error)) << g.name << ": " << error;
        // The index compares which packet type is held, independently of the text that describe
        // builds.
        EXPECT_EQ(decoded.index(), g.packet.index()) << g.name;
        EXPECT_EQ(describe(decoded), describe(g.packet)) << g.name;
    }
}

TEST(MeshGolden, PublishViewsPointIntoTheReceivedBytes) {
    // The explicit sizes 5 and 7 keep the zero bytes, at which a plain literal would end.
    const Bytes wire = bytes(std::string("\x04\x00\x00\x00\x0B", 5) + "OLEP" + std::string("\x00\x03xyzpq", 7));
    MeshPublish publish;
    std::string error;
    // Payload decoders expect the bytes behind the header, so the header is cut off first. The
    // offsets below count from the start of the packet: the name begins at 5, the topic at 5 + 4 +
    // 2 = 11 and the payload at 11 + 3 = 14. Equal pointers prove that nothing was copied, so a
    // caller must keep the receive buffer as long as it uses the fields.
    ASSERT_TRUE(mesh_decode_publish(std::span(wire).subspan(kMeshHeaderSize), publish, error)) << error;
    EXPECT_EQ(publish.name.data(), reinterpret_cast<const char *>(wire.data() + 5));
    EXPECT_EQ(publish.topic.data(), wire.data() + 11);
    EXPECT_EQ(publish.payload.data(), wire.data() + 14);
    EXPECT_EQ(publish.payload.size(), 2u);
}

// The message is the complete text expected from the decoder, including its line end.
struct Refusal {
    const char *name;
    std::string wire;
    std::string message;
};

// Each entry breaks a packet in one place, and the expected message shows which check has to catch
// it.
std::vector<Refusal> refusals() {
    using namespace std::string_literals;
    // The connect payload without magic and version, 476 bytes, so that cases can put a wrong
    // magic or version in front and still reach the right size of 481.
    const std::string connect_body =
        field("b", 64) + field("10.0.0.2", 46) + field("a", 64) + field("10.0.0.1", 46) + std::string(256, '\0');
    const std::string connect_header = "\x00\x00\x00\x01\xE1"s;
    // Length 0x47 is 71: the 70 bytes a conprov packet has at least, and one byte of text.
    const std::string conprov_header = "\x09\x00\x00\x00\x47"s;
    // Hostname and port, the first 66 bytes of the payload. The cases add method, mechanism and
    // address to reach 120.
    const std::string add_body = field("c", 64) + "\x07\xD2";
    // Some entries also fix the order of the checks. A length above the cap is reported even with
    // no payload behind the header, so the cap comes before the comparison with the bytes present.
    // An unknown type is reported with length 0 too. Lengths are unsigned: 80 00 00 00 reads as
    // 2147483648, not as a negative number. Bytes behind the packet are an error, even if they
    // form a second valid packet, because mesh_decode takes exactly one.
    return {
        {"empty", "", "Packet header is too short, got 0 bytes, required 5\n"},
        {"short header", "\x01\x00\x00"s, "Packet header is too short, got 3 bytes, required 5\n"},
        {"unknown type", "\x0A\x00\x00\x00\x01\x00"s, "Packet type 0A is unknown\n"},
        {"highest type", "\xFF\x00\x00\x00\x00"s, "Packet type FF is unknown\n"},
        {"bad connect magic", connect_header + "GTLX\x01" + connect_body, "Wrong packet header in connect packet\n"},
        {"bad connect version", connect_header + "GTLK\x02" + connect_body, "Grouptalk version 2 not supported\n"},
        {"connect version 0", connect_header + "GTLK\x00"s + connect_body, "Grouptalk version 0 not supported\n"},
        {"bad conprov magic", conprov_header + "gtlk\x01\x00"s + field("a", 64) + "{",
         "Wrong packet header in conprov packet\n"},
        {"bad conprov version", conprov_header + "GTLK\x07\x00"s + field("a", 64) + "{",
         "Grouptalk version 7 not supported\n"},
        {"connect one byte short", "\x00\x00\x00\x01\xE0"s + "GTLK\x01" + connect_body.substr(1),
         "Connect packet is not of the correct size, got 480, required 481\n"},
        {"connack of two bytes", "\x01\x00\x00\x00\x02\x00\x00"s,
         "Connack packet is not of the correct size, got 2, required 1\n"},
        {"empty pingreq", "\x02\x00\x00\x00\x00"s, "Ping request packet is not of the correct size, got 0, required 9\n"},
        {"pingres of two bytes", "\x03\x00\x00\x00\x02\x01\x02"s,
         "Ping response packet is not of the correct size, got 2, required 1\n"},
        {"publish of five bytes", "\x04\x00\x00\x00\x05OLEP\x00"s,
         "Publish packet is not of the correct size, got 5, required at least 6\n"},
        {"add member short", "\x05\x00\x00\x00\x77"s + std::string(119, 'a'),
         "Add member packet is not of the correct size, got 119, required 120\n"},
        {"add member ack long", "\x06\x00\x00\x00\x42"s + std::string(66, '\0'),
         "Add member acknowledgement packet is not of the correct size, got 66, required 65\n"},
        {"delete member short", "\x07\x00\x00\x00\x3F"s + std::string(63, 'a'),
         "Delete member packet is not of the correct size, got 63, required 64\n"},
        {"delete member ack short", "\x08\x00\x00\x00\x01\x00"s,
         "Delete member acknowledgement packet is not of the correct size, got 1, required 65\n"},
        {"conprov short", "\x09\x00\x00\x00\x45"s + "GTLK\x01\x00"s + std::string(63, 'a'),
         "Conprov packet is not of the correct size, got 69, required at least 70\n"},
        {"publish above the cap", "\x04\x04\x00\x00\x01OLEP\x00\x00"s,
         "Publish packet length 67108865 is above the maximum of 67108864\n"},
        {"conprov above the cap", "\x09\xFF\xFF\xFF\xFF"s,
         "Conprov packet length 4294967295 is above the maximum of 67108864\n"},
        {"connect above the cap", "\x00\x80\x00\x00\x00"s,
         "Connect packet length 2147483648 is above the maximum of 67108864\n"},
        {"length beyond the bytes", "\x01\x00\x00\x00\x01"s,
         "Packet length field says 1 bytes but 0 follow the header\n"},
        {"publish cut short", "\x04\x00\x00\x00\x0B"s + "OLEP\x00\x03\x10\x20"s,
         "Packet length field says 11 bytes but 8 follow the header\n"},
        {"trailing byte", "\x03\x00\x00\x00\x01\x07\x00"s,
         "Packet length field says 1 bytes but 2 follow the header\n"},
        {"second packet behind", "\x03\x00\x00\x00\x01\x07\x03\x00\x00\x00\x01\x08"s,
         "Packet length field says 1 bytes but 7 follow the header\n"},
        {"topic beyond the payload", "\x04\x00\x00\x00\x08"s + "OLEP\x00\x03\x10\x20"s,
         "Publish packet topic length 3 is beyond the 2 bytes left\n"},
        {"connack status 5", "\x01\x00\x00\x00\x01\x05"s, "Invalid status code 05\n"},
        {"connack status 254", "\x01\x00\x00\x00\x01\xFE"s, "Invalid status code FE\n"},
        {"add member ack status 6", "\x06\x00\x00\x00\x41\x06"s + field("c", 64), "Invalid status code 06\n"},
        {"delete member ack status 128", "\x08\x00\x00\x00\x41\x80"s + field("c", 64), "Invalid status code 80\n"},
        {"connection method 2", "\x05\x00\x00\x00\x78"s + add_body + "\x00\x00\x00\x02"s + "\x00\x00\x00\x00"s +
                                    field("", 46),
         "Connection method 2 of the new member is invalid\n"},
        {"connection method -2", "\x05\x00\x00\x00\x78"s + add_body + "\xFF\xFF\xFF\xFE" + "\x00\x00\x00\x00"s +
                                     field("", 46),
         "Connection method -2 of the new member is invalid\n"},
        {"resolve mechanism 4", "\x05\x00\x00\x00\x78"s + add_body + "\x00\x00\x00\x00"s + "\x00\x00\x00\x04"s +
                                    field("", 46),
         "Resolve mechanism 4 of the new member is invalid\n"},
        {"resolve mechanism -1", "\x05\x00\x00\x00\x78"s + add_body + "\x00\x00\x00\x00"s + "\xFF\xFF\xFF\xFF" +
                                     field("", 46),
         "Resolve mechanism -1 of the new member is invalid\n"},
    };
}

TEST(MeshRefusals, DecoderRefusesWithTheMessageToLog) {
    for (const Refusal &r : refusals()) {
        // An exact-size copy, so that a read past the end shows under ASan.
        const Bytes wire = bytes(r.wire);
        MeshPacket decoded;
        std::string error;
        EXPECT_FALSE(mesh_decode(wire, decoded, error)) << r.name;
        // The whole text is compared, so its form counts: types and status codes are two hex
        // digits, sizes and lengths are decimal.
        EXPECT_EQ(error, r.message) << r.name;
    }
}

// The payload decoders can be called without mesh_decode, so each has to check the size itself
// before it reads a field.
TEST(MeshRefusals, PayloadDecodersCheckTheirOwnSize) {
    const Bytes none;
    const Bytes big(200, 0);
    std::string error;
    MeshConnect connect;
    // 200 zero bytes have the wrong size and the wrong magic. The size is what must be reported,
    // which shows that it is checked first.
    EXPECT_FALSE(mesh_decode_connect(big, connect, error));
    EXPECT_EQ(error, "Connect packet is not of the correct size, got 200, required 481\n");
    MeshConnack connack;
    EXPECT_FALSE(mesh_decode_connack(none, connack, error));
    MeshPingres pingres;
    EXPECT_FALSE(mesh_decode_pingres(none, pingres, error));
    MeshPublish publish;
    EXPECT_FALSE(mesh_decode_publish(none, publish, error));
    MeshConprov conprov;
    // One byte below the minimum of 70.
    EXPECT_FALSE(mesh_decode_conprov(Bytes(69, 0), conprov, error));
    MeshMemberAck ack;
    // Both acknowledgement decoders fill the same MeshMemberAck type, so one variable serves for
    // both. They want exactly 65 bytes: 200 are refused as well as none.
    EXPECT_FALSE(mesh_decode_add_member_ack(big, ack, error));
    EXPECT_FALSE(mesh_decode_delete_member_ack(none, ack, error));
}

// The receiver never trusts the sender to terminate a text field.
TEST(MeshTextFields, LastByteIsForcedToNul) {
    using namespace std::string_literals;
    // Both texts fill their fields to the last byte and leave no room for a NUL. The receiver
    // overwrites that byte, so 63 and 45 characters remain.
    const std::string host64(64, 'h');
    const std::string addr46(46, '9');
    struct Case {
        const char *name;
        std::string wire;
        std::string expected;
    };
    // The 256 bytes at the end of connect are filled with 'r' and still accepted, so the decoder
    // does not insist on zeros there. The conprov text behind the hostname has no fixed field: its
    // end follows from the packet length, and the single "x" arrives uncut. A text ends at its
    // first NUL, so "ab", NUL, "cd" is read as "ab", and a field that starts with NUL is an empty
    // text.
    const Case cases[] = {
        {"connect without any NUL",
         "\x00\x00\x00\x01\xE1"s + "GTLK\x01" + host64 + addr46 + host64 + addr46 + std::string(256, 'r'),
         "connect " + std::string(63, 'h') + "|" + std::string(45, '9') + "|" + std::string(63, 'h') + "|" +
             std::string(45, '9')},
        {"add member without any NUL",
         "\x05\x00\x00\x00\x78"s + host64 + "\x00\x01"s + "\x00\x00\x00\x00"s + "\x00\x00\x00\x00"s + addr46,
         "add " + std::string(63, 'h') + "|1|0|0|" + std::string(45, '9')},
        {"delete member without any NUL", "\x07\x00\x00\x00\x40"s + host64, "delete " + std::string(63, 'h')},
        {"ack without any NUL", "\x06\x00\x00\x00\x41\x00"s + host64, "add-ack 0|" + std::string(63, 'h')},
        {"conprov without any NUL", "\x09\x00\x00\x00\x47"s + "GTLK\x01\x00"s + host64 + "x",
         "conprov 0|" + std::string(63, 'h') + "|x"},
        {"bytes after the first NUL are padding", "\x07\x00\x00\x00\x40"s + "ab\0cd"s + std::string(59, 'z'),
         "delete ab"},
        {"field starting with NUL", "\x08\x00\x00\x00\x41\x01"s + "\0abc"s + std::string(60, 'q'), "delete-ack 1|"},
    };
    for (const Case &c : cases) {
        const Bytes wire = bytes(c.wire);
        MeshPacket decoded;
        std::string error;
        ASSERT_TRUE(mesh_decode(wire, decoded, error)) << c.name << ": " << error;
        EXPECT_EQ(describe(decoded), c.expected) << c.name;
    }
}

// The counterpart to the forced NUL: at 63 and 45 characters the last byte of the field is already
// the terminator, so nothing is lost on the way.
TEST(MeshTextFields, LongestTextsTravelWhole) {
    const MeshConnect connect{std::string(63, 'd'), std::string(45, '1'), std::string(63, 's'), std::string(45, '2')};
    const MeshAddMember member{std::string(63, 'm'), 1, 0, 0, std::string(45, '3')};
    for (const MeshPacket &sent : {MeshPacket{connect}, MeshPacket{member}}) {
        Bytes packet;
        ASSERT_TRUE(mesh_encode(packet, sent));
        MeshPacket received;
        std::string error;
        ASSERT_TRUE(mesh_decode(packet, received, error)) << error;
        EXPECT_EQ(describe(received), describe(sent));
    }
}

// The receiver would cut a 64-character hostname to 63 characters and end "mod\0b" at "mod".
// Either way another member would be named, so the encoders return false instead of sending it.
TEST(MeshEncoders, RefuseWhatWouldArriveChanged) {
    const std::string host63(63, 'h');
    const std::string host64(64, 'h');
    // The size is given because a string built from the bare literal would end at the NUL.
    const std::string with_nul("mod\0b", 5);
    Bytes packet;
    EXPECT_TRUE(mesh_encode_delete_member(packet, host63));
    EXPECT_FALSE(mesh_encode_delete_member(packet, host64));
    // The accepted call before left a packet in this buffer, so an empty buffer shows that a
    // refusal clears it. A caller that overlooks the result has no old bytes to send.
    EXPECT_TRUE(packet.empty()) << "no half-written packet is left";
    EXPECT_FALSE(mesh_encode_delete_member(packet, with_nul));
    EXPECT_FALSE(mesh_encode_add_member_ack(packet, 0, host64));
    EXPECT_FALSE(mesh_encode_delete_member_ack(packet, 0, with_nul));
    EXPECT_FALSE(mesh_encode_conprov(packet, host64, "{}"));
    EXPECT_FALSE(mesh_encode_connect(packet, MeshConnect{"b", std::string(46, '1'), "a", "10.0.0.1"}));
    EXPECT_FALSE(mesh_encode_connect(packet, MeshConnect{"b", "10.0.0.2", host64, "10.0.0.1"}));
    EXPECT_FALSE(mesh_encode_add_member(packet, MeshAddMember{"c", 1, 0, 0, std::string(46, '1')}));
}

TEST(MeshEncoders, RefuseValuesTheReceiverRefuses) {
    Bytes packet;
    // Status codes 4 and 255 are valid, as the golden packets show. These three values take both
    // ends and the middle of the gap between them.
    for (uint8_t status : {5, 100, 254}) {
        // Printed as int, since a uint8_t would appear in the message as a character.
        EXPECT_FALSE(mesh_encode_connack(packet, status)) << int{status};
        EXPECT_FALSE(mesh_encode_add_member_ack(packet, status, "c")) << int{status};
        EXPECT_FALSE(mesh_encode_delete_member_ack(packet, status, "c")) << int{status};
    }
    // Method 2 and mechanism 4 are the first numbers above the valid ranges, -1 to 1 and 0 to 3.
    EXPECT_FALSE(mesh_encode_add_member(packet, MeshAddMember{"c", 1, 2, 0, ""}));
    EXPECT_FALSE(mesh_encode_add_member(packet, MeshAddMember{"c", 1, 0, 4, ""}));
    // The topic length travels in two bytes, so 65535 is the longest topic. 65536 would not fit,
    // its low sixteen bits being zero.
    const Bytes topic(65536, 1);
    EXPECT_FALSE(mesh_encode_publish(packet, "OLEP", topic, {}));
    EXPECT_TRUE(mesh_encode_publish(packet, "OLEP", std::span(topic).first(65535), {}));
    // The name field has four bytes and no length of its own, so shorter and longer names are both
    // refused.
    EXPECT_FALSE(mesh_encode_publish(packet, "OLE", {}, {}));
    EXPECT_FALSE(mesh_encode_publish(packet, "OLEPX", {}, {}));
}

TEST(MeshEncoders, PayloadCapHoldsBothWays) {
    // The largest provisioning text that still fits, and one byte more.
    std::string text(kMeshPayloadMax - kMeshConprovMin, 'x');
    Bytes packet;
    ASSERT_TRUE(mesh_encode_conprov(packet, "mod-a", text));
    // The cap counts the payload alone; the five header bytes come on top.
    EXPECT_EQ(packet.size(), kMeshHeaderSize + kMeshPayloadMax);
    MeshPacket decoded;
    std::string error;
    // A payload of exactly the maximum size must pass the decoder too. If the two sides disagreed
    // by one byte, a packet could be sent that its receiver refuses.
    ASSERT_TRUE(mesh_decode(packet, decoded, error)) << error;
    EXPECT_EQ(std::get<MeshConprov>(decoded).provisioning.size(), text.size());
    text.push_back('x');
    EXPECT_FALSE(mesh_encode_conprov(packet, "mod-a", text));
}

// A stream of several packets handed over in pieces, as TCP delivers them.
TEST(MeshFraming, PacketsAreFoundWhereverTheStreamIsCut) {
    std::vector<Golden> all = golden_packets();
    std::string stream;
    for (const Golden &g : all)
        stream += g.wire;
    const Bytes wire = bytes(stream);
    // A piece of 1 cuts at each position in the stream, 5 is the header size, and the whole stream
    // at once delivers many packets in a single append.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{64}, wire.size()}) {
        Bytes buffered;
        std::vector<std::string> seen;
        for (size_t at = 0; at < wire.size(); at += piece) {
            // The last piece may be shorter than the others.
            const size_t take = std::min(piece, wire.size() - at);
            buffered.insert(buffered.end(), wire.begin() + at, wire.begin() + at + take);
            // One piece can complete several packets, so the buffer is drained until mesh_frame
            // finds no whole packet at its start. The remainder waits for the next piece.
            for (;;) {
                std::string error;
                const MeshFrame frame = mesh_frame(buffered, error);
                // A valid stream must be reported as incomplete and not as invalid, wherever it is
                // cut.
                ASSERT_NE(frame.result, MeshFrame::Result::invalid) << error;
                if (frame.result == MeshFrame::Result::incomplete)
                    break;
                MeshPacket decoded;
                // mesh_decode refuses bytes behind the packet, so it is given just the frame.size
                // bytes that mesh_frame measured, header included.
                ASSERT_TRUE(mesh_decode(std::span(buffered).first(frame.size), decoded, error)) << error;
                // Has to come before the erase: the views of a decoded publish packet point into
                // buffered, and erasing moves the bytes beneath them.
                seen.push_back(describe(decoded));
                buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(frame.size));
            }
        }
        EXPECT_TRUE(buffered.empty()) << piece;
        // An assertion, because the loop below indexes seen by the size of all.
        ASSERT_EQ(seen.size(), all.size()) << piece;
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(seen[i], describe(all[i].packet)) << piece << " " << all[i].name;
    }
}

// The five header bytes are enough to refuse a packet, so a receiver need not buffer a payload
// that would be thrown away.
TEST(MeshFraming, BadHeaderIsRefusedBeforeItsPayloadArrives) {
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string head;
        MeshFrame::Result result;
    };
    // Four bytes are not yet a header, so the answer is to wait. A connect packet has a fixed size
    // of 481, so a length of 03 E8, which is 1000, is refused at once. For publish 04 00 00 00 is
    // exactly the maximum and is awaited, while one byte more is invalid.
    const Case cases[] = {
        {"four bytes", "\x00\x00\x00\x01"s, MeshFrame::Result::incomplete},
        {"connect header alone", "\x00\x00\x00\x01\xE1"s, MeshFrame::Result::incomplete},
        {"connect of 1000 bytes", "\x00\x00\x00\x03\xE8"s, MeshFrame::Result::invalid},
        {"publish of 64 MiB still awaited", "\x04\x04\x00\x00\x00"s, MeshFrame::Result::incomplete},
        {"publish above the cap", "\x04\x04\x00\x00\x01"s, MeshFrame::Result::invalid},
        {"unknown type", "\x0C\x00\x00\x00\x00"s, MeshFrame::Result::invalid},
    };
    for (const Case &c : cases) {
        const Bytes head = bytes(c.head);
        std::string error;
        const MeshFrame frame = mesh_frame(head, error);
        EXPECT_EQ(frame.result, c.result) << c.name;
        // The error text is set exactly when the result is invalid. Waiting for more bytes is
        // normal and must not leave a message to log.
        EXPECT_EQ(error.empty(), c.result != MeshFrame::Result::invalid) << c.name << ": " << error;
    }
}

} // namespace
