// The client against a scripted peer on a socket pair: what it writes, how it
// handles each packet a server may send, and the timing rules, with the
// clock in the test's hand.
#include <mqtt/mqtt_client.h>

#include "mqtt_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace mqtt_test;

namespace {

// The second byte, 31, counts what follows it: 10 bytes of variable header (name, level, flags,
// keep-alive), 2 bytes of identifier length and the 19 letters of the identifier. With the two
// header bytes the packet is 33 bytes long. Changing the identifier means changing both 31 and 19.
const Bytes kAccessControlConnect =
    bytes({0x10, 31, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x00, 0x01, 0x90, 0x00, 19}) + text("orvo-access-control");

// Packets are compared as lists of hex strings, so that one expectation checks their number, order
// and bytes at once, and a failure prints them in the notation of the wire format.
std::vector<std::string> raw_hex(const std::vector<Packet> &packets) {
    std::vector<std::string> out;
    for (const Packet &packet : packets)
        out.push_back(hex(packet.raw));
    return out;
}

std::vector<std::string> hexes(std::initializer_list<Bytes> packets) {
    std::vector<std::string> out;
    for (const Bytes &packet : packets)
        out.push_back(hex(packet));
    return out;
}

// A client that has connected and whose CONNECT was acknowledged.
class ConnectedClient : public ScriptedClient {
  public:
    using ScriptedClient::ScriptedClient;
    // Each user calls this by hand right after constructing the object. An ASSERT that fails here
    // only returns from SetUp; the calling test runs on, with the failure recorded.
    void SetUp() {
        ASSERT_EQ(connect(), MQTT_OK);
        ASSERT_EQ(client.error, MQTT_OK);
    }
};

// Before the first connection every request is turned away with the initial state as its error,
// and none of them triggers a reconnect. Only a sync does that, which is why the counter is still
// 0 just before connect().
TEST(MqttClientLifecycle, FirstSyncConnectsWithTheDaemonsConnect) {
    ScriptedClient c;
    EXPECT_EQ(mqtt_client_publish(&c.client, "t", "x", 1, 0), MQTT_ERROR_INITIAL_RECONNECT);
    EXPECT_EQ(mqtt_client_subscribe(&c.client, "t", 0), MQTT_ERROR_INITIAL_RECONNECT);
    EXPECT_EQ(mqtt_client_ping(&c.client), MQTT_ERROR_INITIAL_RECONNECT);
    EXPECT_EQ(c.reconnects, 0);

    ASSERT_EQ(c.connect(), MQTT_OK);
    EXPECT_EQ(c.reconnects, 1) << "nothing failed, yet the first sync reconnects";
    ASSERT_TRUE(c.connect_packet);
    EXPECT_EQ(hex(c.connect_packet->raw), hex(kAccessControlConnect));
    EXPECT_EQ(c.connect_packet->raw.size(), 33u);
    EXPECT_EQ(c.client.keep_alive, 400);

    // A further sync on a healthy connection must neither reconnect nor write. The CONNECT was
    // already taken off the socket by connect(), so an empty drain means nothing was sent after
    // it.
    EXPECT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(c.reconnects, 1);
    EXPECT_TRUE(c.peer().drain().empty());
}

// The refusal sticks: it is the result of the sync, it stays in client.error, and publish and ping
// return it until a sync has built a new connection. The counter then stands at 2, one reconnect
// for the refused attempt and one for the accepted one.
TEST(MqttClientLifecycle, RefusedConnectionIsReportedAndTheNextSyncReconnects) {
    ScriptedClient c;
    EXPECT_EQ(c.connect(5), MQTT_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(c.client.error, MQTT_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(mqtt_client_publish(&c.client, "t", "x", 1, 0), MQTT_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(mqtt_client_ping(&c.client), MQTT_ERROR_CONNECTION_REFUSED);

    EXPECT_EQ(c.connect(0), MQTT_OK);
    EXPECT_EQ(c.reconnects, 2);
    ASSERT_TRUE(c.connect_packet);
    EXPECT_EQ(hex(c.connect_packet->raw), hex(kAccessControlConnect)) << "the new socket got a CONNECT of its own";
}

TEST(MqttClientLifecycle, ConnectOutsideItsStateReturnsTheStateUnchanged) {
    mqtt_client client;
    mqtt_client_init(&client, nullptr, nullptr, nullptr, nullptr);
    // The call is made with the lock held, and it is still held when the call returns, since the
    // test releases it itself. The release has to come before the sync further down.
    client.lock.lock();
    EXPECT_EQ(mqtt_client_connect(&client, "c", nullptr, nullptr, 0, nullptr, nullptr, 0, 10),
              MQTT_ERROR_INITIAL_RECONNECT);
    client.lock.unlock();
    // The keep-alive interval is stored even though the call was turned away for its state.
    EXPECT_EQ(client.keep_alive, 10);

    // Without a reconnect callback nobody builds a connection.
    EXPECT_NE(mqtt_client_sync(&client), MQTT_OK);
    EXPECT_EQ(client.error, MQTT_ERROR_NULLPTR) << "no buffers were ever given";
}

// A CONNECT written is not a connection: a broker that is going away may
// never read it. Ready means every handshake packet was answered.
TEST(MqttClientLifecycle, ReadyOnlyOnceConnectAndEverySubscribeAreAcknowledged) {
    ScriptedClient c;
    EXPECT_FALSE(mqtt_client_ready(&c.client)) << "before the first connection";
    // A bare sync() in place of connect() leaves the CONNECT unanswered, which is the state this
    // test needs. Reading the packet off the socket next makes the two SUBSCRIBEs the next things
    // the peer sees.
    ASSERT_EQ(c.sync(), MQTT_OK);
    ASSERT_TRUE(c.peer().read_packet());
    ASSERT_EQ(mqtt_client_subscribe(&c.client, "a", 0), MQTT_OK);
    ASSERT_EQ(mqtt_client_subscribe(&c.client, "b", 0), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    // The body of a SUBSCRIBE begins with its packet identifier, high byte first. The SUBACKs
    // below echo body[0] and body[1], so the test does not depend on which identifiers the client
    // drew.
    const auto first = c.peer().read_packet();
    const auto second = c.peer().read_packet();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(mqtt_client_ready(&c.client)) << "CONNECT and both SUBSCRIBEs written, nothing answered";

    c.peer().write(bytes({0x20, 0x02, 0x00, 0x00}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_FALSE(mqtt_client_ready(&c.client)) << "connected, not yet subscribed";
    c.peer().write(bytes({0x90, 0x03, first->body[0], first->body[1], 0x00}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_FALSE(mqtt_client_ready(&c.client)) << "one subscription still unanswered";
    c.peer().write(bytes({0x90, 0x03, second->body[0], second->body[1], 0x00}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(mqtt_client_ready(&c.client));

    // Still ready once the answered records are compacted away (the buffer
    // cannot hold all of these).
    for (int i = 0; i < 200; ++i) {
        // Each of these is 45 bytes on the wire: 2 of fixed header, 2 of topic length, 1 of topic
        // and 40 of payload. Two hundred come to 9000 bytes, and the sync after each lets it
        // become complete, so that its space can be taken again.
        ASSERT_EQ(mqtt_client_publish(&c.client, "a", "0123456789012345678901234567890123456789", 40, 0), MQTT_OK);
        ASSERT_EQ(c.sync(), MQTT_OK);
    }
    EXPECT_TRUE(mqtt_client_ready(&c.client));

    // A refused connection is no connection.
    c.peer().close_peer();
    EXPECT_NE(c.sync(), MQTT_OK);
    EXPECT_FALSE(mqtt_client_ready(&c.client));
}

// The session number lets a caller tell whether a packet was queued on the present connection or
// on an earlier one. It is written only on success, equals client.session at that moment, and is
// larger after a reconnect.
TEST(MqttClientLifecycle, APublishTellsWhichConnectionItWentOutOn) {
    ScriptedClient c;
    std::uint32_t session = 0;
    EXPECT_EQ(mqtt_client_publish_in_session(&c.client, "t", "x", 1, 0, &session), MQTT_ERROR_INITIAL_RECONNECT);
    EXPECT_EQ(session, 0u) << "left alone when nothing was queued";
    ASSERT_EQ(c.connect(), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish_in_session(&c.client, "t", "x", 1, 0, &session), MQTT_OK);
    const std::uint32_t first = session;
    EXPECT_EQ(first, c.client.session);
    // The publish above is still queued and unsent, so the sync has something to write, and it is
    // this write to the closed peer that fails.
    c.peer().close_peer();
    EXPECT_EQ(c.sync(), MQTT_ERROR_SOCKET_ERROR);
    ASSERT_EQ(c.connect(), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish_in_session(&c.client, "t", "x", 1, 0, &session), MQTT_OK);
    EXPECT_GT(session, first);
    // The send step alone writes it and never reconnects.
    const int reconnects = c.reconnects;
    EXPECT_EQ(mqtt_client_send_queued(&c.client), MQTT_OK);
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({bytes({0x30, 0x04, 0x00, 0x01, 't', 'x'})}));
    c.peer().close_peer();
    // Queueing still succeeds with the peer gone, because nothing has touched the socket since.
    // The error appears at the first send, and the second send returns it again without trying to
    // reconnect.
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "y", 1, 0), MQTT_OK);
    EXPECT_EQ(mqtt_client_send_queued(&c.client), MQTT_ERROR_SOCKET_ERROR);
    EXPECT_EQ(mqtt_client_send_queued(&c.client), MQTT_ERROR_SOCKET_ERROR);
    EXPECT_EQ(c.reconnects, reconnects);
}

// What arrives, in pieces that each get a sync of their own.
struct Pieces : std::vector<Bytes> {
    // Left implicit on purpose: a table row may then name a single Bytes value as its incoming
    // data, and only rows that need several syncs have to write a braced list.
    Pieces(const Bytes &one) : std::vector<Bytes>{one} {}
    Pieces(std::initializer_list<Bytes> several) : std::vector<Bytes>(several) {}
};

// One row of the handling table. The error expected in result must also be the one left in
// client.error, and answers holds only what is written after the incoming bytes, not what the
// before step sent.
struct IncomingCase {
    const char *name;
    std::function<void(mqtt_client &)> before; // queued and sent before the packet arrives
    Pieces incoming;
    int result;                       // of the last sync
    std::vector<std::string> answers; // what the client writes in response
    std::size_t deliveries;
};

// The second argument takes the flag form, such as MQTT_PUBLISH_QOS_1, since it is passed on as
// the publish flags. The function returns void because ASSERT macros can only be used in such
// functions.
void publish_qos(mqtt_client &client, std::uint8_t qos) {
    ASSERT_EQ(mqtt_client_publish(&client, "a/b", "hi", 2, qos), MQTT_OK);
}

// The first identifier a fresh client draws.
constexpr int kFirstHi = 0xB4, kFirstLo = 0x51;

// Every row runs on a client of its own, so the first packet queued by its before step draws
// identifier 0xB451, and rows can answer it with kFirstHi and kFirstLo. Packets coming from the
// server use identifier 7 instead, which keeps the two directions apart.
std::vector<IncomingCase> incoming_cases() {
    const auto nothing = [](mqtt_client &) {};
    const Bytes publish0 = bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'h', 'i'});
    // 0x32 is type 3 with the QoS 1 bit. The length 9 is 2 for the topic length, 3 for the topic,
    // 2 for the identifier and 2 for the payload; the QoS 0 form above lacks the identifier and so
    // has 7.
    const Bytes publish1 = bytes({0x32, 9, 0, 3, 'a', '/', 'b', 0, 7, 'h', 'i'});
    const Bytes publish2 = bytes({0x34, 9, 0, 3, 'a', '/', 'b', 0, 7, 'h', 'i'});
    // 0x3C adds the duplicate bit 0x08 to 0x34. The identifier is again 7, and that is what marks
    // it as a repeat of publish2, to be neither delivered nor answered a second time.
    const Bytes publish2_dup = bytes({0x3C, 9, 0, 3, 'a', '/', 'b', 0, 7, 'h', 'i'});
    // Rows joined with + arrive in one write and are handled by one sync. Rows with a braced list
    // get a sync for each piece, so the PUBREC or PUBREL has gone out before the packet that
    // answers it comes in. Where an error is expected, the answers are empty: the client writes
    // nothing after it.
    return {
        {"PUBLISH QoS 0 is delivered", nothing, publish0, MQTT_OK, {}, 1},
        {"PUBLISH QoS 1 is acknowledged and delivered", nothing, publish1, MQTT_OK, hexes({bytes({0x40, 2, 0, 7})}), 1},
        {"PUBLISH QoS 2 is received and delivered", nothing, publish2, MQTT_OK, hexes({bytes({0x50, 2, 0, 7})}), 1},
        {"a repeated PUBLISH QoS 2 is ignored", nothing, publish2 + publish2_dup, MQTT_OK,
         hexes({bytes({0x50, 2, 0, 7})}), 1},
        {"PUBREL of a received QoS 2 PUBLISH is completed",
         nothing,
         {publish2, bytes({0x62, 2, 0, 7})},
         MQTT_OK,
         hexes({bytes({0x50, 2, 0, 7}), bytes({0x70, 2, 0, 7})}),
         1},
        {"PUBREL of nothing received", nothing, bytes({0x62, 2, 0, 7}), MQTT_ERROR_ACK_OF_UNKNOWN, {}, 0},
        {"PUBACK of a QoS 1 PUBLISH",
         [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_1); },
         bytes({0x40, 2, kFirstHi, kFirstLo}),
         MQTT_OK,
         {},
         0},
        {"PUBACK of another identifier",
         [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_1); },
         bytes({0x40, 2, kFirstHi, kFirstLo + 1}),
         MQTT_ERROR_ACK_OF_UNKNOWN,
         {},
         0},
        {"PUBREC of a QoS 2 PUBLISH is released", [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_2); },
         bytes({0x50, 2, kFirstHi, kFirstLo}), MQTT_OK, hexes({bytes({0x62, 2, kFirstHi, kFirstLo})}), 0},
        {"a repeated PUBREC is ignored", [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_2); },
         bytes({0x50, 2, kFirstHi, kFirstLo, 0x50, 2, kFirstHi, kFirstLo}), MQTT_OK,
         hexes({bytes({0x62, 2, kFirstHi, kFirstLo})}), 0},
        {"PUBREC of nothing sent", nothing, bytes({0x50, 2, 0, 7}), MQTT_ERROR_ACK_OF_UNKNOWN, {}, 0},
        {"PUBCOMP ends the QoS 2 flow",
         [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_2); },
         {bytes({0x50, 2, kFirstHi, kFirstLo}), bytes({0x70, 2, kFirstHi, kFirstLo})},
         MQTT_OK,
         hexes({bytes({0x62, 2, kFirstHi, kFirstLo})}),
         0},
        {"PUBCOMP of nothing released",
         [](mqtt_client &c) { publish_qos(c, MQTT_PUBLISH_QOS_2); },
         bytes({0x70, 2, kFirstHi, kFirstLo}),
         MQTT_ERROR_ACK_OF_UNKNOWN,
         {},
         0},
        {"SUBACK granting QoS 0",
         [](mqtt_client &c) { ASSERT_EQ(mqtt_client_subscribe(&c, "a/b", 0), MQTT_OK); },
         bytes({0x90, 3, kFirstHi, kFirstLo, 0x00}),
         MQTT_OK,
         {},
         0},
        {"SUBACK with failure code",
         [](mqtt_client &c) { ASSERT_EQ(mqtt_client_subscribe(&c, "a/b", 0), MQTT_OK); },
         bytes({0x90, 3, kFirstHi, kFirstLo, 0x80}),
         MQTT_ERROR_SUBSCRIBE_FAILED,
         {},
         0},
        {"SUBACK of nothing subscribed",
         nothing,
         bytes({0x90, 3, kFirstHi, kFirstLo, 0x00}),
         MQTT_ERROR_ACK_OF_UNKNOWN,
         {},
         0},
        {"UNSUBACK, never asked for", nothing, bytes({0xB0, 2, 0, 1}), MQTT_ERROR_ACK_OF_UNKNOWN, {}, 0},
        {"PINGRESP after a ping",
         [](mqtt_client &c) { ASSERT_EQ(mqtt_client_ping(&c), MQTT_OK); },
         bytes({0xD0, 0}),
         MQTT_OK,
         {},
         0},
        {"PINGRESP with no PINGREQ waiting", nothing, bytes({0xD0, 0}), MQTT_ERROR_ACK_OF_UNKNOWN, {}, 0},
        {"a second CONNACK", nothing, bytes({0x20, 2, 0, 0}), MQTT_ERROR_ACK_OF_UNKNOWN, {}, 0},
        {"CONNACK with code 6", nothing, bytes({0x20, 2, 0, 6}), MQTT_ERROR_CONNACK_FORBIDDEN_CODE, {}, 0},
        {"PINGREQ is for servers", nothing, bytes({0xC0, 0}), MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE, {}, 0},
        {"fourth length byte continues",
         nothing,
         bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         MQTT_ERROR_INVALID_REMAINING_LENGTH,
         {},
         0},
        {"topic longer than the packet",
         nothing,
         bytes({0x30, 5, 0xFF, 0xFF, 'a', 'b', 'c'}),
         MQTT_ERROR_MALFORMED_RESPONSE,
         {},
         0},
        {"PUBLISH after a malformed packet is not reached",
         nothing,
         bytes({0x40, 3, 0, 1, 0}) + publish0,
         MQTT_ERROR_MALFORMED_RESPONSE,
         {},
         0},
    };
}

TEST(MqttClientHandling, EachIncomingPacketAsTheTableSays) {
    for (const auto &c : incoming_cases()) {
        SCOPED_TRACE(c.name);
        ConnectedClient client;
        client.SetUp();
        // The sync after this writes what the row queued, and the drain then discards it. Without
        // both, the row's own packets would turn up among the answers.
        c.before(client.client);
        ASSERT_EQ(client.sync(), MQTT_OK);
        client.peer().drain();

        std::vector<Packet> answers;
        int result = MQTT_OK;
        // The socket is drained after each piece, so the answers collect in the order they were
        // written. Only the result of the last sync is kept for the comparison.
        for (const Bytes &piece : c.incoming) {
            client.peer().write(piece);
            result = client.sync();
            for (Packet &packet : client.peer().drain())
                answers.push_back(std::move(packet));
        }
        EXPECT_EQ(result, c.result) << mqtt_client_error_name(result);
        EXPECT_EQ(client.client.error, c.result);
        EXPECT_EQ(raw_hex(answers), c.answers);
        EXPECT_EQ(client.received.size(), c.deliveries);
    }
}

TEST(MqttClientHandling, DeliveredPublishCarriesFlagsTopicIdAndPayload) {
    ConnectedClient c;
    c.SetUp();
    // 0x3B is type 3 with duplicate 0x08, QoS 1 as 0x02 and retain 0x01. The length 11 is 2 + 3
    // for the topic, 2 for the identifier and 4 for the payload.
    c.peer().write(bytes({0x3B, 11, 0, 3, 'a', '/', 'b', 0x12, 0x34, 'p', 'a', 'y', '!'}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    ASSERT_EQ(c.received.size(), 1u);
    const Received &m = c.received[0];
    EXPECT_TRUE(m.duplicate);
    EXPECT_EQ(m.qos, 1);
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(m.topic, "a/b");
    EXPECT_EQ(m.packet_id, 0x1234);
    EXPECT_EQ(m.payload, "pay!");
}

// The expected identifiers follow from each other: shift right by one, and xor with 0xB400 if the
// bit shifted out was 1. So 0xB451 becomes 0x5A28 ^ 0xB400 = 0xEE28, then 0x7714, then 0x3B8A. Any
// additional draw, or one left out, changes all bytes after it.
TEST(MqttClientSend, IdentifiersAndWireOfPublishAndSubscribe) {
    ConnectedClient c;
    c.SetUp();
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "0", 1, MQTT_PUBLISH_QOS_0), MQTT_OK);
    ASSERT_EQ(mqtt_client_subscribe(&c.client, "s/#", 1), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "1", 1, MQTT_PUBLISH_QOS_1), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "2", 1, MQTT_PUBLISH_QOS_2 | MQTT_PUBLISH_RETAIN), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    // QoS 0 publishes draw an identifier too (46161), though it is not sent.
    EXPECT_EQ(raw_hex(c.peer().drain()),
              hexes({bytes({0x30, 4, 0, 1, 't', '0'}), bytes({0x82, 8, 0xEE, 0x28, 0, 3, 's', '/', '#', 1}),
                     bytes({0x32, 6, 0, 1, 't', 0x77, 0x14, '1'}), bytes({0x35, 6, 0, 1, 't', 0x3B, 0x8A, '2'})}));
}

TEST(MqttClientSend, UnacknowledgedPacketsGoAgainAfterTheResponseTimeout) {
    ConnectedClient c;
    c.SetUp();
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "x", 1, MQTT_PUBLISH_QOS_1), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({bytes({0x32, 6, 0, 1, 't', kFirstHi, kFirstLo, 'x'})}));

    // The timeout is 30 seconds and must be exceeded, not just reached: nothing goes out at 30,
    // the repeat goes at 31. The repeat differs in its first byte alone, 0x32 becoming 0x3A.
    c.clock.seconds += 30;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(c.peer().drain().empty()) << "not later than the timeout yet";

    c.clock.seconds += 1;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({bytes({0x3A, 6, 0, 1, 't', kFirstHi, kFirstLo, 'x'})}))
        << "the repeat carries the duplicate bit";

    c.peer().write(bytes({0x40, 2, kFirstHi, kFirstLo}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    // 100 seconds is well past the response timeout yet short of the 300 after which a keep-alive
    // ping is due, so silence here can only mean that the PUBACK ended the repeats.
    c.clock.seconds += 100;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(c.peer().drain().empty()) << "acknowledged packets stay quiet";
}

// The CONNECT follows the same 30-second rule as a publish, but its repeat is byte for byte the
// same, since a CONNECT has no duplicate bit.
TEST(MqttClientSend, ConnectWithoutConnackIsWrittenAgain) {
    ScriptedClient c;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({kAccessControlConnect}));
    c.clock.seconds += 30;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(c.peer().drain().empty());
    c.clock.seconds += 1;
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({kAccessControlConnect}));
}

// The three publishes draw 0xB451, 0xEE28 and 0x7714. The last payload byte, read with
// body.back(), tells which of them was sent.
TEST(MqttClientSend, OneQos2PublishInFlightAtATime) {
    ConnectedClient c;
    c.SetUp();
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "1", 1, MQTT_PUBLISH_QOS_2), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "2", 1, MQTT_PUBLISH_QOS_2), MQTT_OK);
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", "q", 1, MQTT_PUBLISH_QOS_1), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    auto sent = c.peer().drain();
    ASSERT_EQ(sent.size(), 2u) << "the second QoS 2 PUBLISH waits, the QoS 1 one does not";
    EXPECT_EQ(sent[0].body.back(), '1');
    EXPECT_EQ(sent[1].body.back(), 'q');

    // A timed-out repeat of the first still holds the flight.
    c.clock.seconds += 31;
    ASSERT_EQ(c.sync(), MQTT_OK);
    sent = c.peer().drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body.back(), '1');
    EXPECT_EQ(sent[1].body.back(), 'q');

    // PUBREC for the first publish ends its hold on the flight, with no need to wait for PUBCOMP.
    // The record of the second publish is older than that of the new PUBREL, and the send step
    // goes through the queue from the oldest on.
    c.peer().write(bytes({0x50, 2, kFirstHi, kFirstLo}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    sent = c.peer().drain();
    ASSERT_EQ(sent.size(), 2u) << "the flight is free: the second goes, in queue order before the PUBREL";
    EXPECT_EQ(sent[0].type, MQTT_CONTROL_PUBLISH);
    EXPECT_EQ(sent[0].body.back(), '2');
    EXPECT_EQ(hex(sent[1].raw), hex(bytes({0x62, 2, kFirstHi, kFirstLo})));
}

TEST(MqttClientSend, KeepAlivePingsAfterThreeQuartersOfTheInterval) {
    ConnectedClient c;
    c.SetUp();
    const std::int64_t connected_at = c.clock.seconds;
    // The interval is 400 seconds, and three quarters of it is 300. Two syncs are made at exactly
    // 300, because a ping queued by the first would be written only by the second.
    c.clock.seconds = connected_at + 300;
    ASSERT_EQ(c.sync(), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(c.peer().drain().empty());

    c.clock.seconds = connected_at + 301;
    ASSERT_EQ(c.sync(), MQTT_OK); // queues the PINGREQ
    ASSERT_EQ(c.sync(), MQTT_OK); // writes it
    EXPECT_EQ(raw_hex(c.peer().drain()), hexes({bytes({0xC0, 0})}));
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_TRUE(c.peer().drain().empty()) << "the ping was a send: the interval starts again";

    c.peer().write(bytes({0xD0, 0}));
    EXPECT_EQ(c.sync(), MQTT_OK);
}

TEST(MqttClientSend, WrittenQos0PublishIsCompleteAndGoesAtTheNextCompaction) {
    ConnectedClient c(256, 256);
    c.SetUp();
    // The packet takes 2 + 2 + 1 + 100 = 105 bytes. Together with the 33 of the CONNECT, 138 of
    // the 256 bytes are used, and the remaining 118 are shared with the records, too few for
    // another such packet.
    const std::string payload(100, 'p');
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", payload.data(), payload.size(), 0), MQTT_OK);
    ASSERT_EQ(c.sync(), MQTT_OK);
    const mqtt_send_queue &queue = c.client.queue;
    ASSERT_EQ(queue.count, 2u); // the CONNECT and the PUBLISH
    EXPECT_EQ(c.peer().drain().size(), 1u);

    // No room behind the first two: compaction empties the queue first.
    ASSERT_EQ(mqtt_client_publish(&c.client, "t", payload.data(), payload.size(), 0), MQTT_OK);
    // Only the new packet is left: the CONNECT was acknowledged and the first publish was complete
    // once written, so both could be dropped.
    EXPECT_EQ(queue.count, 1u);
    EXPECT_EQ(queue.used, 105u);
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(c.peer().drain().size(), 1u);
}

// A full buffer is an error of the connection, not just of the one call. The one-byte publish
// afterwards would fit, yet it gets the same error until a sync reconnects; the count of 2
// includes the connection made by SetUp.
TEST(MqttClientSend, PacketThatNeverFitsFillsTheBufferAndForcesAReconnect) {
    ConnectedClient c(256, 256);
    c.SetUp();
    const std::string payload(300, 'p');
    EXPECT_EQ(mqtt_client_publish(&c.client, "t", payload.data(), payload.size(), 0), MQTT_ERROR_SEND_BUFFER_IS_FULL);
    EXPECT_EQ(c.client.error, MQTT_ERROR_SEND_BUFFER_IS_FULL);
    EXPECT_EQ(mqtt_client_publish(&c.client, "t", "x", 1, 0), MQTT_ERROR_SEND_BUFFER_IS_FULL);
    ASSERT_EQ(c.sync(), MQTT_OK);
    EXPECT_EQ(c.reconnects, 2);
}

TEST(MqttClientReceive, PacketArrivingByteByByteIsHandledOnceWhole) {
    ConnectedClient c;
    c.SetUp();
    // The length bytes 0x81 0x01 stand for 1 + 1 * 128 = 129, which is 2 + 3 for the topic and 124
    // for the payload. The client thus also meets a header whose length is cut in the middle.
    const Bytes publish = bytes({0x30, 0x81, 0x01, 0, 3, 'a', '/', 'b'}) + Bytes(124, 'z');
    for (std::size_t i = 0; i + 1 < publish.size(); ++i) {
        c.peer().write(Bytes{publish[i]});
        ASSERT_EQ(c.sync(), MQTT_OK);
    }
    EXPECT_TRUE(c.received.empty());
    c.peer().write(Bytes{publish.back()});
    ASSERT_EQ(c.sync(), MQTT_OK);
    ASSERT_EQ(c.received.size(), 1u);
    EXPECT_EQ(c.received[0].payload, std::string(124, 'z'));
}

TEST(MqttClientReceive, BurstLargerThanTheBufferIsHandledInOrder) {
    // The receive buffer holds 100 bytes, while the burst has ten packets of 16 bytes and fifty of
    // 17, 1010 in all. One sync must therefore empty and refill the buffer several times and carry
    // over packets cut at its end.
    ConnectedClient c(4096, 100);
    c.SetUp();
    Bytes burst;
    for (int i = 0; i < 60; ++i) {
        const std::string payload = "message " + std::to_string(i);
        burst = burst + bytes({0x30, static_cast<int>(5 + payload.size()), 0, 3, 'a', '/', 'b'}) + text(payload);
    }
    c.peer().write(burst);
    ASSERT_EQ(c.sync(), MQTT_OK);
    ASSERT_EQ(c.received.size(), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(c.received[static_cast<std::size_t>(i)].payload, "message " + std::to_string(i));
}

TEST(MqttClientReceive, PacketLargerThanTheReceiveBuffer) {
    // 64 bytes fill the buffer exactly and must still be accepted; 65 can never become whole in
    // it. The first five bytes are header, topic length and topic, so the payload gets packet_size
    // - 5.
    for (const std::size_t packet_size : {64u, 65u}) {
        SCOPED_TRACE(packet_size);
        ConnectedClient c(4096, 64);
        c.SetUp();
        const Bytes publish = bytes({0x30, static_cast<int>(packet_size - 2), 0, 1, 't'}) + Bytes(packet_size - 5, 'x');
        c.peer().write(publish);
        const int expected = packet_size <= 64 ? MQTT_OK : MQTT_ERROR_RECV_BUFFER_TOO_SMALL;
        EXPECT_EQ(c.sync(), expected) << mqtt_client_error_name(c.client.error);
        if (expected != MQTT_OK) {
            EXPECT_EQ(c.sync(), MQTT_OK);
            EXPECT_EQ(c.reconnects, 2) << "the next sync reconnects";
        } else {
            EXPECT_EQ(c.received.size(), 1u);
        }
    }
}

TEST(MqttClientReceive, ClosedPeerShowsUpAsAFailedWrite) {
    ConnectedClient c;
    c.SetUp();
    c.peer().close_peer();
    EXPECT_EQ(c.sync(), MQTT_OK) << "a read of nothing is not an error";
    // The ping gives the next sync something to write; without it the closed socket would go
    // unnoticed.
    ASSERT_EQ(mqtt_client_ping(&c.client), MQTT_OK);
    EXPECT_EQ(c.sync(), MQTT_ERROR_SOCKET_ERROR);
}

// Writes that meet a full socket wait for it to drain.
class MqttClientLargeWrite : public testing::Test {
  protected:
    static constexpr std::size_t kPayload = 2 * 1024 * 1024;
    void SetUp() override {
        // The handshake comes first, over buffers of normal size. Only then are they shrunk, so
        // that the 2 MiB packet cannot be taken by the socket in one go.
        client.SetUp();
        int small = 4096;
        ASSERT_EQ(::setsockopt(client.peer().client_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::setsockopt(client.peer().peer_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        payload.resize(kPayload);
        // A repeating alphabet instead of one letter, so that pieces written twice, skipped or
        // swapped can show up in the comparison.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(mqtt_client_publish(&client.client, "big", payload.data(), payload.size(), 0), MQTT_OK);
    }
    // The send buffer of 3 MiB has to hold the whole packet, as publish packs it before anything
    // is written. Only the socket is meant to be the bottleneck.
    ConnectedClient client{3 * 1024 * 1024, 4096};
    std::string payload;
};

TEST_F(MqttClientLargeWrite, SlowReaderGetsTheWholePacket) {
    std::optional<Packet> got;
    // The reader starts 300 ms late, so the write meets a full socket first. It needs its own
    // thread because sync() does not return until the packet is written. The result in got may be
    // read only after the join.
    std::thread reader([&] {
        std::this_thread::sleep_for(300ms);
        got = client.peer().read_packet(5000ms);
    });
    const int result = client.sync();
    reader.join();
    EXPECT_EQ(result, MQTT_OK) << mqtt_client_error_name(result);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.size(), 2 + 3 + kPayload);
    EXPECT_EQ(std::string(got->body.begin() + 5, got->body.end()), payload);
}

TEST_F(MqttClientLargeWrite, PeerThatTakesNothingFailsAfterTheTimeout) {
    // One second instead of the usual 30 keeps the test short. The wait is measured on the real
    // steady clock, as setting the test's clock does not make a blocked write end; the bounds
    // leave room for timer slack and a busy machine.
    client.client.response_timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.sync(), MQTT_ERROR_SOCKET_ERROR);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4000ms);
}

} // namespace
