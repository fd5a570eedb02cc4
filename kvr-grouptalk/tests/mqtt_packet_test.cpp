// Framing and field decoding of the MQTT packets the broker receives, and the
// bytes of what it answers.
#include "broker/mqtt_packet.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mqtt = gtalk::mqtt;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

namespace {

// Holds its own copy of the body, so a packet can still be compared after the handler that
// received it has returned.
struct Seen {
    uint8_t control;
    Bytes body;
    bool operator==(const Seen &) const = default;
};

// Takes ints so that hex numbers and character literals can share one list; the cast keeps the low
// 8 bits of each.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

Bytes concat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Feeds the chunks one after the other and collects the packets.
struct Collector {
    mqtt::Stream stream;
    std::vector<Seen> seen;
    // Returning true asks the stream to go on with the next packet in the same chunk. False ends
    // the read, which the handler refusal test covers with a handler of its own.
    mqtt::Stream::Result feed(const Bytes &chunk) {
        return stream.feed(chunk, [this](const mqtt::Packet &packet) {
            seen.push_back({packet.control, Bytes(packet.body.begin(), packet.body.end())});
            return true;
        });
    }
};

// Parsed fields point into the body, so a caller that reads them later must keep the body alive.
// Tests that pass a temporary here look only at the return value and the log.
mqtt::Packet packet_of(uint8_t control, const Bytes &body) { return mqtt::Packet{control, body}; }

// PINGREQ, a SUBSCRIBE and a PUBLISH with a payload, back to back.
const Bytes kPingreq = bytes({0xC0, 0x00});
// Length 8 is made up of the packet id (2), the filter length (2), "a/b" (3) and the QoS byte (1).
const Bytes kSubscribe = bytes({0x82, 0x08, 0x00, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00});
// Length 10 is made up of the topic length (2), "OLEP1" (5) and the payload "hey" (3).
const Bytes kPublish = bytes({0x30, 0x0A, 0x00, 0x05, 'O', 'L', 'E', 'P', '1', 'h', 'e', 'y'});

// What the handler should see: the whole control byte, flags included, and the body without its
// length byte.
const std::vector<Seen> kExpected = {
    {0xC0, {}},
    {0x82, bytes({0x00, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00})},
    {0x30, bytes({0x00, 0x05, 'O', 'L', 'E', 'P', '1', 'h', 'e', 'y'})},
};

} // namespace

TEST(MqttStream, PacketsSplitAnywhereArriveWholeAndInOrder) {
    const Bytes stream = concat({kPingreq, kSubscribe, kPublish});
    // The 24 bytes give 25 cuts. The first and the last feed an empty chunk, which must be
    // accepted too, and others fall between a control byte and its length or inside a topic.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Collector collector;
        EXPECT_EQ(collector.feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut))),
                  mqtt::Stream::Result::ok);
        EXPECT_EQ(collector.feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end())),
                  mqtt::Stream::Result::ok);
        EXPECT_EQ(collector.seen, kExpected) << "cut at " << cut;
        // Nothing may stay buffered once the last packet has been delivered, or it would be taken
        // for the start of the next one.
        EXPECT_EQ(collector.stream.pending(), 0u);
    }
}

// Most calls end in the middle of a packet, so the partial state must survive many feeds and not
// just one.
TEST(MqttStream, OneByteAtATime) {
    Collector collector;
    for (uint8_t byte : concat({kPingreq, kSubscribe, kPublish}))
        ASSERT_EQ(collector.feed(Bytes{byte}), mqtt::Stream::Result::ok);
    EXPECT_EQ(collector.seen, kExpected);
}

// The lengths sit on both sides of each point where another byte is needed. A byte carries 7 bits,
// lowest group first, and its high bit says that more follow: 128 is 0x80 0x01, meaning 0 + 1 *
// 128, and 16383 is 0xFF 0x7F, meaning 127 + 127 * 128.
TEST(MqttStream, RemainingLengthOfOneToFourBytes) {
    struct Case {
        size_t length;
        Bytes encoded;
    };
    const Case cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {16383, bytes({0xFF, 0x7F})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097151, bytes({0xFF, 0xFF, 0x7F})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
    };
    for (const Case &c : cases) {
        std::string encoded;
        // The same table checks the encoder here and the stream below, so the two cannot agree on
        // a wrong encoding.
        mqtt::append_remaining_length(encoded, c.length);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.encoded) << c.length;

        Collector collector;
        // The body is filler and for length 0 it is missing, which no PUBLISH decoder would need
        // to accept; the stream only frames. With length 0 the byte held back is the length
        // itself, so a lone control byte must wait as well.
        Bytes packet = concat({bytes({0x30}), c.encoded, Bytes(c.length, 0x5A)});
        // All but the last byte: still waiting.
        ASSERT_EQ(collector.feed(Bytes(packet.begin(), packet.end() - 1)), mqtt::Stream::Result::ok);
        EXPECT_TRUE(collector.seen.empty()) << c.length;
        ASSERT_EQ(collector.feed(Bytes(packet.end() - 1, packet.end())), mqtt::Stream::Result::ok);
        ASSERT_FALSE(collector.seen.empty());
        EXPECT_EQ(collector.seen.back().body.size(), c.length);
    }
}

TEST(MqttStream, LargestRemainingLengthWaitsForItsBody) {
    Collector collector;
    // The four length bytes announce 268435455 bytes and one arrives. That is a legal, unfinished
    // packet and not an error.
    EXPECT_EQ(collector.feed(bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00})), mqtt::Stream::Result::ok);
    EXPECT_TRUE(collector.seen.empty());
}

TEST(MqttStream, FramingErrorsStopTheStream) {
    struct Case {
        const char *name;
        Bytes input;
        const char *message;
    };
    // The packet type is the upper half of the control byte, so 0x0F is type 0 as well, whatever
    // its flags. That row also shows that an error behind a complete packet in the same read is
    // still reported.
    const Case cases[] = {
        {"reserved type 0", bytes({0x00, 0x00}), "Control byte packet type 0 is reserved"},
        {"reserved type 0 after a packet", bytes({0xC0, 0x00, 0x0F, 0x00}), "Control byte packet type 0 is reserved"},
        {"five length bytes", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), "Variable integer is too large"},
        // Known to be too long before the fifth byte arrives.
        {"four continued length bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), "Variable integer is too large"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Collector collector;
        EXPECT_EQ(collector.feed(c.input), mqtt::Stream::Result::parse_error) << c.name;
        EXPECT_TRUE(log.wrote(c.message)) << c.name;
    }
}

TEST(MqttStream, HandlerRefusalStopsTheRestOfTheRead) {
    mqtt::Stream stream;
    int calls = 0;
    // Three pings come in one read and the second call refuses. The third must not reach the
    // handler, and the result differs from a parse error so that the caller can tell the two
    // apart.
    const auto result = stream.feed(concat({kPingreq, kPingreq, kPingreq}), [&](const mqtt::Packet &) {
        ++calls;
        return calls < 2;
    });
    EXPECT_EQ(result, mqtt::Stream::Result::handler_error);
    EXPECT_EQ(calls, 2);
}

TEST(MqttDecode, ConnectReadsEveryOptionalField) {
    // Level 4, flags: user name, password, will; keep-alive 60.
    const Bytes body = bytes({0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC6, 0x00, 0x3C, 0x00, 0x02, 'i', 'd',
                              0x00, 0x01, 'w', 0x00, 0x02, 'b', 'y', 0x00, 0x01, 'u', 0x00, 0x01, 'p'});
    // Flags 0xC6 are 0x80 user name, 0x40 password, 0x04 will and 0x02 clean session. After the
    // client id the body therefore holds the will topic "w", the will message "by", the user "u"
    // and the password "p", in that order.
    mqtt::Connect connect;
    ASSERT_TRUE(mqtt::parse_connect(packet_of(0x10, body), connect));
    EXPECT_EQ(connect.protocol_name, "MQTT");
    EXPECT_EQ(connect.level, 4);
    EXPECT_EQ(connect.keep_alive, 60);
    EXPECT_EQ(connect.client_id, "id");

    // Every shorter body misses a field that its flags announce.
    for (size_t size = 0; size < body.size(); ++size) {
        LogCapture log;
        EXPECT_FALSE(mqtt::parse_connect(packet_of(0x10, Bytes(body.begin(), body.begin() + static_cast<long>(size))),
                                         connect))
            << size;
        const auto lines = log.take();
        // Exactly one line means that parsing stops at the first field that does not fit and does
        // not go on to report the ones after it.
        ASSERT_EQ(lines.size(), 1u) << size;
        EXPECT_THAT(lines[0], ::testing::MatchesRegex("Packet buffer has only [0-9]+B available, parser "
                                                      "requested [0-9]+B"));
    }
}

// The counts in the message leave out what was already read: 5 bytes minus the 2 of the topic
// length leave 3.
TEST(MqttDecode, ShortFieldNamesWhatIsLeftAndWhatWasAsked) {
    LogCapture log;
    mqtt::Publish publish;
    // The topic claims 9 bytes, 3 follow.
    EXPECT_FALSE(mqtt::parse_publish(packet_of(0x30, bytes({0x00, 0x09, 'a', 'b', 'c'})), publish));
    EXPECT_TRUE(log.wrote("Packet buffer has only 3B available, parser requested 9B"));
}

// One body is read in two ways. Bits 1 and 2 of the control byte hold the QoS; at 0 the bytes 0x12
// 0x34 belong to the payload, above 0 they are the packet identifier.
TEST(MqttDecode, PublishReadsThePacketIdentifierOnlyAboveQos0) {
    const Bytes body = bytes({0x00, 0x05, 'A', 'B', 'C', 'D', 'E', 0x12, 0x34, 'x'});
    mqtt::Publish publish;
    ASSERT_TRUE(mqtt::parse_publish(packet_of(0x30, body), publish));
    EXPECT_EQ(publish.topic, "ABCDE");
    EXPECT_EQ(Bytes(publish.payload.begin(), publish.payload.end()), bytes({0x12, 0x34, 'x'}));

    // QoS 1, QoS 2, and QoS 1 with the duplicate (0x08) and retain (0x01) flags set, which must
    // not change how the body is read.
    for (uint8_t control : {0x32, 0x34, 0x3B}) {
        ASSERT_TRUE(mqtt::parse_publish(packet_of(control, body), publish));
        EXPECT_EQ(publish.packet_id, 0x1234);
        EXPECT_EQ(Bytes(publish.payload.begin(), publish.payload.end()), bytes({'x'}));
    }
}

TEST(MqttDecode, SubscribeAndUnsubscribeListEveryFilter) {
    // The results point into the packet: keep its bytes.
    const Bytes three = bytes({0x00, 0x2A, 0x00, 0x01, '#', 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 'a', '/', 0x00});
    mqtt::Subscribe subscribe;
    ASSERT_TRUE(mqtt::parse_subscribe(packet_of(0x82, three), subscribe));
    EXPECT_EQ(subscribe.packet_id, 42);
    // The packet carries no count, so the list ends where the body ends. The zero-length filter in
    // the middle is an entry of its own and must not end the list early.
    ASSERT_EQ(subscribe.filters.size(), 3u);
    EXPECT_EQ(subscribe.filters[0].filter, "#");
    EXPECT_EQ(subscribe.filters[1].filter, "");
    EXPECT_EQ(subscribe.filters[2].filter, "a/");

    LogCapture log;
    // A filter without its QoS byte.
    EXPECT_FALSE(mqtt::parse_subscribe(packet_of(0x82, bytes({0x00, 0x01, 0x00, 0x01, 'x'})), subscribe));
    EXPECT_TRUE(log.wrote("Packet buffer has only 0B available, parser requested 1B"));

    mqtt::Unsubscribe unsubscribe;
    // Filters to unsubscribe have no QoS byte and follow each other directly, so the last two zero
    // bytes are the length of an empty filter.
    const Bytes two = bytes({0x01, 0x02, 0x00, 0x01, 'a', 0x00, 0x00});
    ASSERT_TRUE(mqtt::parse_unsubscribe(packet_of(0xA2, two), unsubscribe));
    EXPECT_EQ(unsubscribe.packet_id, 0x0102);
    EXPECT_THAT(unsubscribe.filters, ElementsAre("a", ""));
    // One byte cannot hold the two-byte packet identifier.
    EXPECT_FALSE(mqtt::parse_unsubscribe(packet_of(0xA2, bytes({0x01})), unsubscribe));
}

TEST(MqttEncode, AnswersOfTheBroker) {
    auto as_bytes = [](const std::string &text) { return Bytes(text.begin(), text.end()); };
    EXPECT_EQ(as_bytes(mqtt::encode_connack(0, 0)), bytes({0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(as_bytes(mqtt::encode_pingresp()), bytes({0xD0, 0x00}));
    // The identifier goes out high byte first.
    EXPECT_EQ(as_bytes(mqtt::encode_unsuback(0xBEEF)), bytes({0xB0, 0x02, 0xBE, 0xEF}));
    // Length 4 is the identifier plus one result byte for each filter; 0x80 reports a refused
    // subscription.
    EXPECT_EQ(as_bytes(mqtt::encode_suback(7, {0x00, 0x80})), bytes({0x90, 0x04, 0x00, 0x07, 0x00, 0x80}));

    std::string publish;
    const Bytes payload = bytes({'h', 'i'});
    ASSERT_TRUE(mqtt::encode_publish(publish, "OLEP/x", payload));
    EXPECT_EQ(as_bytes(publish), bytes({0x30, 0x0A, 0x00, 0x06, 'O', 'L', 'E', 'P', '/', 'x', 'h', 'i'}));

    // A 200-byte payload needs a two-byte remaining length.
    ASSERT_TRUE(mqtt::encode_publish(publish, "abcde", Bytes(200, 0x01)));
    // The remaining length is 2 + 5 + 200 = 207. Its low 7 bits are 0x4F, which with the
    // continuation bit gives 0xCF, and 0x01 stands for the other 128.
    EXPECT_EQ(as_bytes(publish.substr(0, 5)), bytes({0x30, 0xCF, 0x01, 0x00, 0x05}));
    // The string still held the previous packet, so the exact size also shows that encoding
    // replaces the contents and does not append.
    EXPECT_EQ(publish.size(), 3u + 2 + 5 + 200);

    // The topic length has 16 bits, so 65535 is the longest that fits; 65536 must be refused and
    // not cut down to 0.
    EXPECT_FALSE(mqtt::encode_publish(publish, std::string(65536, 't'), payload));
}

TEST(MqttEncode, WhatTheBrokerSendsParsesBack) {
    std::string encoded;
    // The body is 2 + 9 + 70000 = 70011 bytes, so it needs a three-byte remaining length and has
    // to pass the encoder, the stream and the decoder unchanged.
    const Bytes payload(70000, 0xA5);
    ASSERT_TRUE(mqtt::encode_publish(encoded, "/DBTK/sql", payload));
    Collector collector;
    ASSERT_EQ(collector.feed(Bytes(encoded.begin(), encoded.end())), mqtt::Stream::Result::ok);
    ASSERT_EQ(collector.seen.size(), 1u);
    mqtt::Publish publish;
    ASSERT_TRUE(mqtt::parse_publish(packet_of(collector.seen[0].control, collector.seen[0].body), publish));
    EXPECT_EQ(publish.topic, "/DBTK/sql");
    EXPECT_EQ(Bytes(publish.payload.begin(), publish.payload.end()), payload);
}
