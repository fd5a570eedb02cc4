// Every packer and the unpacker against bytes written out by hand from the
// 3.1.1 wire format: the remaining-length encoding at its boundaries, whole
// packets across them, truncated and malformed packets refused.
#include <mqtt/mqtt_packets.h>

#include "mqtt_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace mqtt_test;

namespace {

using Packer = std::function<int(std::uint8_t *, std::size_t)>;

// The packer is a callback taking buffer and size, so that the same case can be run with room to
// spare, with an exact fit and with one byte too few.
struct GoldenCase {
    const char *name;
    Packer pack;
    Bytes expected;
};

// After the two header bytes come the protocol name with its length 4, level 4, connect flags 0
// and the keep-alive 0x0190, which is 400 seconds. All two-byte numbers have the high byte first.
const Bytes kAccessControlConnect =
    bytes({0x10, 31, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x00, 0x01, 0x90, 0x00, 19}) + text("orvo-access-control");

// These cases feed two tests, one for the bytes written and one for the size check. A new packer
// or option gets both checks by adding a row here.
std::vector<GoldenCase> golden_cases() {
    return {
        {"connect as the access-control daemon",
         [](std::uint8_t *b, std::size_t s) {
             return mqtt_pack_connect(b, s, "orvo-access-control", nullptr, nullptr, 0, nullptr, nullptr, 0, 400);
         },
         kAccessControlConnect},
        {"connect with will, user name and password",
         [](std::uint8_t *b, std::size_t s) {
             // The caller passes clean session 0x02, will QoS 1 as 0x08 and will retain 0x20,
             // together 0x2A. The packer adds the will bit 0x04, user name 0x80 and password 0x40
             // from the arguments that are present, which gives 0xEE. The length 30 is 10 + 3 + 5
             // + 5 + 3 + 4.
             return mqtt_pack_connect(b, s, "c", "w/t", "bye", 3, "u", "pw",
                                      MQTT_CONNECT_CLEAN_SESSION | MQTT_CONNECT_WILL_QOS_1 | MQTT_CONNECT_WILL_RETAIN,
                                      60);
         },
         bytes({0x10, 30,  0x00, 0x04, 'M',  'Q',  'T', 'T', 0x04, 0xEE, 0x00, 0x3C, 0x00, 0x01, 'c', 0x00,
                0x03, 'w', '/',  't',  0x00, 0x03, 'b', 'y', 'e',  0x00, 0x01, 'u',  0x00, 0x02, 'p', 'w'})},
        {"connect without will clears the will bits and the credential bits",
         [](std::uint8_t *b, std::size_t s) {
             // Of the flags 0xFF only clean session, 0x02, survives: the bits for will, user name
             // and password follow the arguments, not the caller. An empty client identifier is
             // allowed and is packed as the length 0.
             return mqtt_pack_connect(b, s, "", nullptr, nullptr, 0, nullptr, nullptr, 0xFF, 0);
         },
         bytes({0x10, 12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00})},
        {"connect with a will clears the reserved bit",
         [](std::uint8_t *b, std::size_t s) {
             // The will message is empty but not null, so it is packed as a length of 0. Only a
             // null message beside a will topic is refused, as the refusal table below shows.
             return mqtt_pack_connect(b, s, "c", "w", "", 0, nullptr, nullptr, MQTT_CONNECT_RESERVED, 1);
         },
         bytes({0x10, 18,   0x00, 0x04, 'M', 'Q',  'T',  'T', 0x04, 0x04,
                0x00, 0x01, 0x00, 0x01, 'c', 0x00, 0x01, 'w', 0x00, 0x00})},
        {"connect with a password only",
         [](std::uint8_t *b, std::size_t s) {
             // The user name bit is passed without a user name and gets cleared, while the
             // password sets its own bit 0x40. The length 16 is 10 for the variable header and 3
             // each for identifier and password.
             return mqtt_pack_connect(b, s, "c", nullptr, nullptr, 0, nullptr, "p", MQTT_CONNECT_USER_NAME, 1);
         },
         bytes({0x10, 16, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x40, 0x00, 0x01, 0x00, 0x01, 'c', 0x00, 0x01, 'p'})},
        {"publish QoS 0 drops the duplicate bit and the identifier",
         [](std::uint8_t *b, std::size_t s) {
             // At QoS 0 the first byte is 0x31: retain stays, the duplicate bit goes. The
             // identifier 46161 is accepted as an argument but takes no room, so the length is 2 +
             // 3 + 2 = 7.
             return mqtt_pack_publish(b, s, "a/b", 46161, "hi", 2, MQTT_PUBLISH_DUP | MQTT_PUBLISH_RETAIN);
         },
         bytes({0x31, 7, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'})},
        {"publish QoS 1 with duplicate bit",
         [](std::uint8_t *b, std::size_t s) {
             return mqtt_pack_publish(b, s, "a/b", 46161, "x", 1, MQTT_PUBLISH_DUP | MQTT_PUBLISH_QOS_1);
         },
         bytes({0x3A, 8, 0x00, 0x03, 'a', '/', 'b', 0xB4, 0x51, 'x'})},
        {"publish QoS 2 retained, empty payload",
         [](std::uint8_t *b, std::size_t s) {
             // A null payload is accepted together with size 0. The identifier 0x0102 has two
             // different bytes so that a swapped order would show.
             return mqtt_pack_publish(b, s, "a/b", 0x0102, nullptr, 0, MQTT_PUBLISH_QOS_2 | MQTT_PUBLISH_RETAIN);
         },
         bytes({0x35, 7, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02})},
        {"publish with a two-byte remaining length",
         [](std::uint8_t *b, std::size_t s) {
             // 2 + 1 + 200 gives a remaining length of 203, which is 75 + 1 * 128. The low seven
             // bits come first with the continuation bit, 0x4B | 0x80 = 0xCB, followed by 0x01.
             static const std::string payload(200, 'p');
             return mqtt_pack_publish(b, s, "t", 0, payload.data(), payload.size(), 0);
         },
         bytes({0x30, 0xCB, 0x01, 0x00, 0x01, 't'}) + Bytes(200, 'p')},
        {"subscribe one filter",
         [](std::uint8_t *b, std::size_t s) {
             const mqtt_topic_filter filter{"a/#", 1};
             return mqtt_pack_subscribe(b, s, 0x1234, &filter, 1);
         },
         bytes({0x82, 8, 0x12, 0x34, 0x00, 0x03, 'a', '/', '#', 0x01})},
        {"subscribe two filters",
         [](std::uint8_t *b, std::size_t s) {
             // Each filter is followed by its requested QoS, and the one identifier stands before
             // them all: 2 + (2 + 1 + 1) + (2 + 3 + 1) = 12.
             const mqtt_topic_filter filters[] = {{"x", 0}, {"y/z", 2}};
             return mqtt_pack_subscribe(b, s, 0x1234, filters, 2);
         },
         bytes({0x82, 12, 0x12, 0x34, 0x00, 0x01, 'x', 0x00, 0x00, 0x03, 'y', '/', 'z', 0x02})},
        {"puback", [](std::uint8_t *b, std::size_t s) { return mqtt_pack_puback(b, s, 0xB451); },
         bytes({0x40, 2, 0xB4, 0x51})},
        {"pubrec", [](std::uint8_t *b, std::size_t s) { return mqtt_pack_pubrec(b, s, 0xB451); },
         bytes({0x50, 2, 0xB4, 0x51})},
        {"pubrel carries flags 0010", [](std::uint8_t *b, std::size_t s) { return mqtt_pack_pubrel(b, s, 0xB451); },
         bytes({0x62, 2, 0xB4, 0x51})},
        {"pubcomp", [](std::uint8_t *b, std::size_t s) { return mqtt_pack_pubcomp(b, s, 0xB451); },
         bytes({0x70, 2, 0xB4, 0x51})},
        {"pingreq", [](std::uint8_t *b, std::size_t s) { return mqtt_pack_pingreq(b, s); }, bytes({0xC0, 0x00})},
    };
}

TEST(MqttPackers, WriteTheGoldenBytesAndNothingBeyond) {
    for (const auto &c : golden_cases()) {
        SCOPED_TRACE(c.name);
        // Eight extra bytes filled with 0xEE stand behind the packet. The packer is told it may
        // use them, so any change there means it wrote more than the length it returned.
        Bytes buffer(c.expected.size() + 8, 0xEE);
        const int length = c.pack(buffer.data(), buffer.size());
        // This must be an ASSERT: length is used below to form iterators, and a negative error
        // code or too large a value would point outside the buffer.
        ASSERT_EQ(length, static_cast<int>(c.expected.size()));
        EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + length)), hex(c.expected));
        EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(8, 0xEE)) << "wrote past the packet";
    }
}

TEST(MqttPackers, ReturnZeroWhenOneByteShortAndWriteNothing) {
    for (const auto &c : golden_cases()) {
        SCOPED_TRACE(c.name);
        // One byte short has to give 0, the sign for no room, with the buffer untouched. A packer
        // must therefore know the full size before it writes the first byte, or a failed attempt
        // would leave half a packet behind.
        Bytes buffer(c.expected.size() - 1, 0xEE);
        EXPECT_EQ(c.pack(buffer.data(), buffer.size()), 0);
        EXPECT_EQ(buffer, Bytes(c.expected.size() - 1, 0xEE));
        // The counterpart to the short buffer: an exact fit is enough, so the size check may not
        // ask for a spare byte.
        Bytes exact(c.expected.size());
        EXPECT_EQ(c.pack(exact.data(), exact.size()), static_cast<int>(exact.size()));
    }
}

TEST(MqttPackers, RefuseWhatTheyCannotPack) {
    std::uint8_t b[64];
    // 65536 letters, one more than a two-byte length can express.
    const std::string long_topic(0x10000, 't');
    // Seven filters are the most one SUBSCRIBE takes. With one-letter filters those seven need 2 +
    // 2 + 7 * 4 = 32 bytes and fit in the 64; the eighth is refused for the count, not for lack of
    // room.
    const mqtt_topic_filter eight[8] = {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}, {"g", 0}, {"h", 0}};
    const mqtt_topic_filter none_filter{nullptr, 0};
    // The calls run while the table is being filled in, so result already holds what each
    // returned. For the publish at the length limit, 2 + 1 + (0x0FFFFFFF - 2) is one too many and
    // an error, while one byte less is a valid length that merely does not fit, hence 0.
    struct {
        const char *name;
        int result;
        int expected;
    } cases[] = {
        {"connect, no buffer", mqtt_pack_connect(nullptr, 64, "c", nullptr, nullptr, 0, nullptr, nullptr, 0, 0),
         MQTT_ERROR_NULLPTR},
        {"connect, no client id", mqtt_pack_connect(b, 64, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0),
         MQTT_ERROR_CONNECT_NULL_CLIENT_ID},
        {"connect, will topic without message", mqtt_pack_connect(b, 64, "c", "w", nullptr, 0, nullptr, nullptr, 0, 0),
         MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE},
        {"connect, will QoS 3",
         mqtt_pack_connect(b, 64, "c", "w", "m", 1, nullptr, nullptr, MQTT_CONNECT_WILL_QOS_MASK, 0),
         MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS},
        {"connect, will QoS 3 without a will is cleared",
         mqtt_pack_connect(b, 64, "c", nullptr, nullptr, 0, nullptr, nullptr, MQTT_CONNECT_WILL_QOS_MASK, 0), 15},
        {"publish, no buffer", mqtt_pack_publish(nullptr, 64, "t", 1, "p", 1, 0), MQTT_ERROR_NULLPTR},
        {"publish, no topic", mqtt_pack_publish(b, 64, nullptr, 1, "p", 1, 0), MQTT_ERROR_NULLPTR},
        {"publish, QoS 3", mqtt_pack_publish(b, 64, "t", 1, "p", 1, MQTT_PUBLISH_QOS_MASK),
         MQTT_ERROR_PUBLISH_FORBIDDEN_QOS},
        {"publish, topic longer than a string can say", mqtt_pack_publish(b, 64, long_topic.c_str(), 1, nullptr, 0, 0),
         MQTT_ERROR_MALFORMED_REQUEST},
        // The size is refused before the payload is ever read.
        {"publish, remaining length above 268435455", mqtt_pack_publish(b, 64, "t", 1, b, 0x0FFFFFFF - 2, 0),
         MQTT_ERROR_INVALID_REMAINING_LENGTH},
        {"publish, remaining length exactly 268435455 does not fit",
         mqtt_pack_publish(b, 64, "t", 1, b, 0x0FFFFFFF - 3, 0), 0},
        {"subscribe, eight filters", mqtt_pack_subscribe(b, 64, 1, eight, 8), MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS},
        {"subscribe, seven filters", mqtt_pack_subscribe(b, 64, 1, eight, 7), 2 + 2 + 7 * 4},
        {"subscribe, no filter text", mqtt_pack_subscribe(b, 64, 1, &none_filter, 1), MQTT_ERROR_NULLPTR},
        {"puback, no buffer", mqtt_pack_puback(nullptr, 64, 1), MQTT_ERROR_NULLPTR},
        {"pingreq, no buffer", mqtt_pack_pingreq(nullptr, 64), MQTT_ERROR_NULLPTR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name << ": " << mqtt_client_error_name(c.result);
}

TEST(MqttFixedHeader, RemainingLengthAtEveryBoundary) {
    // Seven bits go into each length byte, so the encoding grows at 128, 16384 and 2097152. Each
    // pair of rows holds the last value of one width and the first of the next; 268435455 is the
    // largest that four bytes can carry.
    struct {
        std::uint32_t length;
        Bytes encoded;
    } cases[] = {
        {0, bytes({0x30, 0x00})},
        {127, bytes({0x30, 0x7F})},
        {128, bytes({0x30, 0x80, 0x01})},
        {16383, bytes({0x30, 0xFF, 0x7F})},
        {16384, bytes({0x30, 0x80, 0x80, 0x01})},
        {2097151, bytes({0x30, 0xFF, 0xFF, 0x7F})},
        {2097152, bytes({0x30, 0x80, 0x80, 0x80, 0x01})},
        {268435455, bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes buffer(8);
        const mqtt_fixed_header header{MQTT_CONTROL_PUBLISH, 0, c.length};
        const int length = mqtt_pack_fixed_header(buffer.data(), buffer.size(), &header);
        ASSERT_EQ(length, static_cast<int>(c.encoded.size()));
        EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + length)), hex(c.encoded));

        mqtt_fixed_header decoded{};
        // The unpacker returns the number of bytes the header takes, so packing and unpacking must
        // agree on it. The wire bytes come from the table and not from the packer, so that a
        // mistake made the same way in both cannot cancel out.
        EXPECT_EQ(mqtt_unpack_fixed_header(c.encoded.data(), c.encoded.size(), &decoded), length);
        EXPECT_EQ(decoded.control_type, MQTT_CONTROL_PUBLISH);
        EXPECT_EQ(decoded.remaining_length, c.length);
        // Any shorter prefix is not yet a header.
        EXPECT_EQ(mqtt_unpack_fixed_header(c.encoded.data(), c.encoded.size() - 1, &decoded), 0);
    }
    std::uint8_t buffer[8];
    // 268435456 is 2 to the power of 28 and would need a fifth length byte, so it is refused
    // however large the buffer is.
    const mqtt_fixed_header too_long{MQTT_CONTROL_PUBLISH, 0, 268435456};
    EXPECT_EQ(mqtt_pack_fixed_header(buffer, sizeof buffer, &too_long), MQTT_ERROR_INVALID_REMAINING_LENGTH);
}

TEST(MqttFixedHeader, TypeAndFlagRulesBothWays) {
    // PUBLISH is the one type here whose flags vary, and even 0x0F passes at this level; QoS 3 is
    // refused later, by the publish packer and by mqtt_unpack_response. PUBREL, SUBSCRIBE and
    // UNSUBSCRIBE need the flags 2, the other types in the table 0.
    struct {
        std::uint8_t type;
        std::uint8_t flags;
        int expected;
    } cases[] = {
        {0, 0, MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
        {15, 0, MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
        {MQTT_CONTROL_CONNECT, 0, 2},
        {MQTT_CONTROL_CONNECT, 1, MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {MQTT_CONTROL_CONNACK, 2, MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {MQTT_CONTROL_PUBLISH, 0x0F, 2},
        {MQTT_CONTROL_PUBREL, 2, 2},
        {MQTT_CONTROL_PUBREL, 0, MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {MQTT_CONTROL_SUBSCRIBE, 2, 2},
        {MQTT_CONTROL_SUBSCRIBE, 0, MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {MQTT_CONTROL_UNSUBSCRIBE, 2, 2},
        {MQTT_CONTROL_PUBACK, 2, MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {MQTT_CONTROL_PINGRESP, 0, 2},
        {MQTT_CONTROL_DISCONNECT, 8, MQTT_ERROR_CONTROL_INVALID_FLAGS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " flags " << int{c.flags});
        std::uint8_t buffer[8];
        const mqtt_fixed_header header{c.type, c.flags, 0};
        EXPECT_EQ(mqtt_pack_fixed_header(buffer, sizeof buffer, &header), c.expected);
        // Type in the high four bits, flags in the low four: PUBREL with flags 2 gives 0x62. The
        // same expected value serves both directions, as a header with length 0 takes two bytes
        // whether it is written or read.
        const Bytes wire = bytes({c.type << 4 | c.flags, 0});
        mqtt_fixed_header decoded{};
        EXPECT_EQ(mqtt_unpack_fixed_header(wire.data(), wire.size(), &decoded), c.expected);
    }
    const Bytes fourth_continues = bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01});
    mqtt_fixed_header decoded{};
    EXPECT_EQ(mqtt_unpack_fixed_header(fourth_continues.data(), fourth_continues.size(), &decoded),
              MQTT_ERROR_INVALID_REMAINING_LENGTH);
}

TEST(MqttUnpackResponse, ChecksEachTypeAgainstItsLayout) {
    // In expected, a positive number is the size of the packet consumed, 0 means that more bytes
    // are needed, and a negative one is an error. A packet cut short must give 0 and not an error,
    // because the rest may still arrive.
    struct {
        const char *name;
        Bytes wire;
        int expected;
    } cases[] = {
        {"connack", bytes({0x20, 2, 0, 0}), 4},
        {"connack session present, code 5", bytes({0x20, 2, 1, 5}), 4},
        {"connack flags 2", bytes({0x20, 2, 2, 0}), MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS},
        {"connack code 6", bytes({0x20, 2, 0, 6}), MQTT_ERROR_CONNACK_FORBIDDEN_CODE},
        {"connack of 3 bytes", bytes({0x20, 3, 0, 0, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"connack not yet whole", bytes({0x20, 2, 0}), 0},
        {"publish of 3 bytes", bytes({0x30, 3, 0, 1, 'a'}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"publish QoS 3", bytes({0x36, 5, 0, 1, 'a', 0, 1}), MQTT_ERROR_PUBLISH_FORBIDDEN_QOS},
        {"publish topic longer than the packet", bytes({0x30, 4, 0, 5, 'a', 'b'}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"publish topic and identifier longer than the packet", bytes({0x32, 5, 0, 3, 'a', '/', 'b'}),
         MQTT_ERROR_MALFORMED_RESPONSE},
        {"publish QoS 1, empty payload", bytes({0x32, 7, 0, 3, 'a', '/', 'b', 0, 1}), 9},
        {"puback", bytes({0x40, 2, 0x12, 0x34}), 4},
        {"puback of 3 bytes", bytes({0x40, 3, 0x12, 0x34, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"pubrec of 1 byte", bytes({0x50, 1, 0x12}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"pubrel", bytes({0x62, 2, 0x12, 0x34}), 4},
        {"pubcomp", bytes({0x70, 2, 0x12, 0x34}), 4},
        {"unsuback", bytes({0xB0, 2, 0x12, 0x34}), 4},
        {"suback", bytes({0x90, 3, 0x12, 0x34, 0x01}), 5},
        {"suback without return code", bytes({0x90, 2, 0x12, 0x34}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"pingresp", bytes({0xD0, 0}), 2},
        {"pingresp with a body", bytes({0xD0, 1, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"connect", bytes({0x10, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
        {"subscribe", bytes({0x82, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
        {"unsubscribe", bytes({0xA2, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
        {"pingreq", bytes({0xC0, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
        {"disconnect", bytes({0xE0, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
        {"forbidden type", bytes({0xF0, 0}), MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
        {"type 0", bytes({0x00, 0}), MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
        {"connack of 1 byte", bytes({0x20, 1, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"connack with flags 0001 in its fixed header", bytes({0x21, 2, 0, 0}), MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {"publish topic length 65535 in a packet of 4", bytes({0x30, 4, 0xFF, 0xFF, 'a', 'b'}),
         MQTT_ERROR_MALFORMED_RESPONSE},
        {"publish QoS 1 without room for the identifier", bytes({0x32, 4, 0, 1, 'a', 0}),
         MQTT_ERROR_MALFORMED_RESPONSE},
        {"publish QoS 0, empty topic and payload", bytes({0x30, 2, 0, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"unsuback of 3 bytes", bytes({0xB0, 3, 0x12, 0x34, 0}), MQTT_ERROR_MALFORMED_RESPONSE},
        {"pubrel with flags 0000", bytes({0x60, 2, 0x12, 0x34}), MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {"pingresp with flags 0001", bytes({0xD1, 0}), MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {"disconnect with flags 0001", bytes({0xE1, 0}), MQTT_ERROR_CONTROL_INVALID_FLAGS},
        {"a fifth remaining-length byte", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}),
         MQTT_ERROR_INVALID_REMAINING_LENGTH},
        {"a fourth remaining-length byte that continues, nothing after it", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}),
         MQTT_ERROR_INVALID_REMAINING_LENGTH},
    };
    // A fresh response for each row keeps fields of one packet from being seen in the next. The
    // second unpacking in the message runs only when the expectation has failed.
    for (const auto &c : cases) {
        mqtt_response response{};
        EXPECT_EQ(mqtt_unpack_response(c.wire.data(), c.wire.size(), &response), c.expected)
            << c.name << ": " << mqtt_client_error_name(mqtt_unpack_response(c.wire.data(), c.wire.size(), &response));
    }
}

// Packets a broker sends, written out by hand from the 3.1.1 layouts.
struct ServerPacket {
    // The check of each packet looks at the decoded fields after the size was found right. The
    // truncation test uses the same packets but ignores check, since a part of a packet has no
    // fields to look at.
    const char *name;
    Bytes wire;
    std::function<void(const mqtt_response &)> check;
};

std::vector<ServerPacket> server_packets() {
    return {
        {"connack, accepted", bytes({0x20, 0x02, 0x00, 0x00}),
         [](const mqtt_response &r) {
             EXPECT_EQ(r.fixed_header.control_type, MQTT_CONTROL_CONNACK);
             EXPECT_FALSE(r.session_present);
             EXPECT_EQ(r.return_code, 0);
         }},
        {"connack, session present", bytes({0x20, 0x02, 0x01, 0x00}),
         [](const mqtt_response &r) { EXPECT_TRUE(r.session_present); }},
        {"connack, not authorised", bytes({0x20, 0x02, 0x00, 0x05}),
         [](const mqtt_response &r) { EXPECT_EQ(r.return_code, 5); }},
        {"suback, QoS 1 granted", bytes({0x90, 0x03, 0x00, 0x0A, 0x01}),
         [](const mqtt_response &r) {
             EXPECT_EQ(r.fixed_header.control_type, MQTT_CONTROL_SUBACK);
             EXPECT_EQ(r.packet_id, 10);
             // The count is asserted before the code is read, so that a SUBACK decoded as empty
             // stops this check instead of reading a code that is not there.
             ASSERT_EQ(r.suback_count, 1u);
             EXPECT_EQ(r.suback_codes[0], 0x01);
         }},
        {"suback, refused", bytes({0x90, 0x03, 0xB4, 0x51, 0x80}),
         [](const mqtt_response &r) {
             // 0xB4 0x51 read high byte first is 46161. The other row has 0x00 0x0A, which is 10.
             EXPECT_EQ(r.packet_id, 46161);
             ASSERT_EQ(r.suback_count, 1u);
             EXPECT_EQ(r.suback_codes[0], 0x80);
         }},
        {"publish QoS 0 on /orvo/olep/x", bytes({0x30, 0x10, 0x00, 0x0C}) + text("/orvo/olep/x") + bytes({'{', '}'}),
         [](const mqtt_response &r) {
             // The topic is not terminated in the buffer, the payload follows directly, so it has
             // to be read with its length. Here 0x10 is 16: 2 for the topic length, 12 for the
             // topic and 2 for the payload.
             EXPECT_EQ(std::string(r.publish.topic, r.publish.topic_length), "/orvo/olep/x");
             EXPECT_EQ(r.publish.payload_size, 2u);
         }},
        {"publish QoS 1, identifier 0x1234",
         bytes({0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34, 'p'}),
         [](const mqtt_response &r) {
             EXPECT_EQ(r.publish.qos, 1);
             EXPECT_EQ(r.publish.packet_id, 0x1234);
             EXPECT_EQ(r.publish.payload_size, 1u);
         }},
        {"puback", bytes({0x40, 0x02, 0x00, 0x01}), [](const mqtt_response &r) { EXPECT_EQ(r.packet_id, 1); }},
        {"pingresp", bytes({0xD0, 0x00}),
         [](const mqtt_response &r) { EXPECT_EQ(r.fixed_header.control_type, MQTT_CONTROL_PINGRESP); }},
    };
}

TEST(MqttUnpackResponse, ReadsHandWrittenServerPackets) {
    for (const auto &c : server_packets()) {
        SCOPED_TRACE(c.name);
        // A copy of its own size, so that a read beyond the packet is seen.
        const Bytes exact = c.wire;
        mqtt_response response{};
        // The whole size is asserted first, because the checks read fields that are filled in only
        // for a complete packet. Topic and payload point into exact, which therefore has to live
        // until check has run.
        ASSERT_EQ(mqtt_unpack_response(exact.data(), exact.size(), &response), static_cast<int>(exact.size()))
            << mqtt_client_error_name(mqtt_unpack_response(exact.data(), exact.size(), &response));
        c.check(response);
    }
}

TEST(MqttUnpackResponse, WaitsForTheRestOfATruncatedPacket) {
    for (const auto &c : server_packets()) {
        SCOPED_TRACE(c.name);
        mqtt_response nothing{};
        // With size 0 not even the first byte may be read.
        EXPECT_EQ(mqtt_unpack_response(c.wire.data(), 0, &nothing), 0) << "no bytes yet";
        // Each prefix in a buffer of its own size, so that a read beyond it is seen.
        for (std::size_t size = 1; size < c.wire.size(); ++size) {
            const Bytes prefix(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(size));
            mqtt_response response{};
            EXPECT_EQ(mqtt_unpack_response(prefix.data(), prefix.size(), &response), 0) << size << " bytes";
        }
    }
    // A remaining length of 268435455 is a header like any other: the body
    // is waited for, not read.
    const Bytes huge = bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 't'});
    // The eight bytes present are a complete header and the start of a body of 268435455. The
    // result must be 0, so the unpacker compares the announced length with the bytes it has before
    // it looks at the topic.
    mqtt_response response{};
    EXPECT_EQ(mqtt_unpack_response(huge.data(), huge.size(), &response), 0);
    // Three continuing length bytes may yet be followed by a fourth.
    const Bytes three = bytes({0x30, 0x80, 0x80, 0x80});
    // This is the limit between waiting and refusing: with three continuing bytes the header may
    // still become valid, while a fourth one that continues is refused at once, as the layout
    // table shows.
    EXPECT_EQ(mqtt_unpack_response(three.data(), three.size(), &response), 0);
}

// PUBLISH packets on topic "t" whose remaining length needs one more
// length byte than the one before.
TEST(MqttPublish, WholePacketsAcrossTheLengthBoundaries) {
    struct {
        std::uint32_t remaining;
        Bytes header;
    } cases[] = {
        {127, bytes({0x30, 0x7F})},
        {128, bytes({0x30, 0x80, 0x01})},
        {16383, bytes({0x30, 0xFF, 0x7F})},
        {16384, bytes({0x30, 0x80, 0x80, 0x01})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remaining);
        // The topic takes 3 of the remaining bytes, 2 for its length and 1 for the letter, so a
        // payload of 124 gives 127 and one of 125 gives 128, where the second length byte appears.
        const std::string payload(c.remaining - 3, 'p');
        const Bytes expected = c.header + bytes({0x00, 0x01, 't'}) + text(payload);
        Bytes buffer(expected.size());
        ASSERT_EQ(mqtt_pack_publish(buffer.data(), buffer.size(), "t", 0, payload.data(), payload.size(), 0),
                  static_cast<int>(expected.size()));
        // The first few bytes are compared as hex, which reads well in a failure. The whole buffer
        // is then compared as a plain truth value, so that a mismatch does not print up to 16 KB
        // of payload.
        EXPECT_EQ(hex(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.header.size() + 3))),
                  hex(Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.header.size() + 3))));
        EXPECT_TRUE(buffer == expected) << "payload bytes differ";

        mqtt_response response{};
        ASSERT_EQ(mqtt_unpack_response(expected.data(), expected.size(), &response),
                  static_cast<int>(expected.size()));
        EXPECT_EQ(response.fixed_header.remaining_length, c.remaining);
        EXPECT_EQ(std::string(response.publish.topic, response.publish.topic_length), "t");
        EXPECT_EQ(response.publish.payload_size, payload.size());
        // The payload is not copied; it starts right behind the header and the three topic bytes.
        // A wrong header width would show here as a shifted pointer.
        EXPECT_EQ(static_cast<const std::uint8_t *>(response.publish.payload), expected.data() + c.header.size() + 3);
        // One byte short of the whole packet is not yet a packet.
        EXPECT_EQ(mqtt_unpack_response(expected.data(), expected.size() - 1, &response), 0);
    }
}

TEST(MqttPackers, DisconnectIsItsFixedHeaderAlone) {
    // The two bytes beyond the packet keep their 0xEE, and the hex comparison covers all four, so
    // it also shows that nothing was written behind the header.
    std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const mqtt_fixed_header disconnect{MQTT_CONTROL_DISCONNECT, 0, 0};
    ASSERT_EQ(mqtt_pack_fixed_header(buffer, sizeof buffer, &disconnect), 2);
    EXPECT_EQ(hex(Bytes(buffer, buffer + 4)), "E0 00 EE EE");
    // The client never takes one from a server.
    mqtt_response response{};
    EXPECT_EQ(mqtt_unpack_response(buffer, 2, &response), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE);
}

TEST(MqttUnpackResponse, PublishFieldsPointIntoTheBuffer) {
    // A second packet follows in the same buffer. The unpacker takes one packet at a time and
    // returns its size, 2 + 10 = 12, which is how far a caller moves on to reach the PINGRESP.
    const Bytes wire = bytes({0x3D, 10, 0, 3, 'a', '/', 'b', 0xB4, 0x51, 'h', 'i', '!'}) + bytes({0xD0, 0});
    mqtt_response response{};
    ASSERT_EQ(mqtt_unpack_response(wire.data(), wire.size(), &response), 12) << "only the first packet";
    const mqtt_publish_message &m = response.publish;
    EXPECT_TRUE(m.duplicate);
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(std::string(m.topic, m.topic_length), "a/b");
    // The topic starts at offset 4, behind two bytes of fixed header and two of topic length.
    // Since the fields point into the buffer, they are valid only while its bytes stay in place.
    EXPECT_EQ(m.topic, reinterpret_cast<const char *>(wire.data() + 4));
    EXPECT_EQ(m.packet_id, 0xB451);
    EXPECT_EQ(std::string(static_cast<const char *>(m.payload), m.payload_size), "hi!");

    const Bytes qos0 = bytes({0x30, 5, 0, 1, 't', 'x', 'y'});
    // The response is reused on purpose: the identifier 0xB451 of the packet before must not be
    // left over, as a QoS 0 publish carries none and has to report 0.
    ASSERT_EQ(mqtt_unpack_response(qos0.data(), qos0.size(), &response), 7);
    EXPECT_EQ(response.publish.packet_id, 0);
    EXPECT_EQ(std::string(static_cast<const char *>(response.publish.payload), response.publish.payload_size), "xy");

    // Two return codes, one granted and one refused. The count is the remaining length less the
    // identifier, 4 - 2 = 2.
    const Bytes suback = bytes({0x90, 4, 0x12, 0x34, 0x01, 0x80});
    ASSERT_EQ(mqtt_unpack_response(suback.data(), suback.size(), &response), 6);
    EXPECT_EQ(response.packet_id, 0x1234);
    ASSERT_EQ(response.suback_count, 2u);
    EXPECT_EQ(response.suback_codes[1], 0x80);
}

TEST(MqttErrorNames, EachCodeIsNamedAsItIsSpelled) {
    // A name list out of step with the codes logs one fault as another.
#define MQTT_CODE(code) {code, #code}
    // The macro turns each code into its number and its spelling, so the two columns cannot drift
    // apart by a typing mistake. A code added to the client needs a row here to be covered.
    const struct {
        int code;
        const char *spelled;
    } codes[] = {
        MQTT_CODE(MQTT_OK),
        MQTT_CODE(MQTT_UNKNOWN_ERROR),
        MQTT_CODE(MQTT_ERROR_NULLPTR),
        MQTT_CODE(MQTT_ERROR_CONTROL_FORBIDDEN_TYPE),
        MQTT_CODE(MQTT_ERROR_CONTROL_INVALID_FLAGS),
        MQTT_CODE(MQTT_ERROR_CONTROL_WRONG_TYPE),
        MQTT_CODE(MQTT_ERROR_CONNECT_NULL_CLIENT_ID),
        MQTT_CODE(MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE),
        MQTT_CODE(MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS),
        MQTT_CODE(MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS),
        MQTT_CODE(MQTT_ERROR_CONNACK_FORBIDDEN_CODE),
        MQTT_CODE(MQTT_ERROR_PUBLISH_FORBIDDEN_QOS),
        MQTT_CODE(MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS),
        MQTT_CODE(MQTT_ERROR_MALFORMED_RESPONSE),
        MQTT_CODE(MQTT_ERROR_UNSUBSCRIBE_TOO_MANY_TOPICS),
        MQTT_CODE(MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE),
        MQTT_CODE(MQTT_ERROR_CONNECT_NOT_CALLED),
        MQTT_CODE(MQTT_ERROR_SEND_BUFFER_IS_FULL),
        MQTT_CODE(MQTT_ERROR_SOCKET_ERROR),
        MQTT_CODE(MQTT_ERROR_MALFORMED_REQUEST),
        MQTT_CODE(MQTT_ERROR_RECV_BUFFER_TOO_SMALL),
        MQTT_CODE(MQTT_ERROR_ACK_OF_UNKNOWN),
        MQTT_CODE(MQTT_ERROR_NOT_IMPLEMENTED),
        MQTT_CODE(MQTT_ERROR_CONNECTION_REFUSED),
        MQTT_CODE(MQTT_ERROR_SUBSCRIBE_FAILED),
        MQTT_CODE(MQTT_ERROR_CONNECTION_CLOSED),
        MQTT_CODE(MQTT_ERROR_INITIAL_RECONNECT),
        MQTT_CODE(MQTT_ERROR_INVALID_REMAINING_LENGTH),
    };
#undef MQTT_CODE
    for (const auto &c : codes)
        EXPECT_STREQ(mqtt_client_error_name(c.code), c.spelled);
    // The codes are numbered from INT_MIN; two fixed points of that order.
    EXPECT_EQ(MQTT_ERROR_SOCKET_ERROR, INT_MIN + 17);
    // This is the last code: the value after it is expected to be unknown below. A code inserted
    // anywhere before it shifts this number, and one inserted before the socket error shifts both.
    EXPECT_EQ(MQTT_ERROR_INVALID_REMAINING_LENGTH, INT_MIN + 26);
    // Values that are no result code.
    for (int other : {MQTT_ERROR_INVALID_REMAINING_LENGTH + 1, 0, -1, 2, INT_MAX})
        EXPECT_STREQ(mqtt_client_error_name(other), "MQTT_UNKNOWN_ERROR") << other;
}

} // namespace
