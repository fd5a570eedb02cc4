// The client against Debian's mosquitto, a peer written elsewhere: one
// private broker per test on a free loopback port.
#include "mosquitto_broker.h"

#include <gtest/gtest.h>

#include <regex>

using namespace mqtt_test;

namespace {

// Shared by the client and the mosquitto tools, so each sees what the other publishes.
constexpr const char *kTopic = "/orvo/olep/evt/input";

// Joins the names with commas for failure messages; an empty list gives an empty string.
std::string error_names(const std::vector<int> &errors) {
    std::string names;
    for (int error : errors)
        names += std::string(names.empty() ? "" : ", ") + mqtt_client_error_name(error);
    return names;
}

// Googletest builds a new fixture for each test, so every test has its own broker, port, directory
// and log.
class MqttBroker : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running; the log says why the broker didn't
    // start.
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.log(); }

    BrokerClient::Options options(std::vector<std::pair<std::string, int>> subscriptions = {}) const {
        BrokerClient::Options o;
        o.port = broker.port();
        o.subscriptions = std::move(subscriptions);
        return o;
    }

    // Starts mosquitto_sub and waits until the broker has acknowledged its
    // subscription.
    std::unique_ptr<Process> subscriber(const std::string &id, int qos) {
        // -C 1 ends the subscriber after one message, and -W 5 ends it after five seconds without
        // one, so a lost message can't hang the test.
        auto sub = std::make_unique<Process>(
            broker.tool("mosquitto_sub", {"-i", id, "-t", kTopic, "-q", std::to_string(qos), "-C", "1", "-W", "5"}),
            broker.dir().file(id + ".out"), broker.dir().file(id + ".err"));
        // Without this wait, a publish could reach the broker before the subscription and never be
        // passed on to this subscriber.
        EXPECT_TRUE(broker.log_contains("Sending SUBACK to " + id)) << broker.log();
        return sub;
    }

    Mosquitto broker;
};

TEST_F(MqttBroker, AcceptsTheConnectOfTheAccessControlDaemon) {
    BrokerClient c(options());
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();
    EXPECT_TRUE(c.errors.empty());
    // One reconnect is the first connection itself; more would mean that it was lost.
    EXPECT_EQ(c.reconnects, 1);
    // Protocol level 4, no clean session, keep-alive 400.
    const std::regex connected(
        R"(New client connected from 127\.0\.0\.1:[0-9]+ as orvo-access-control \(p2, c0, k400\)\.)");
    EXPECT_TRUE(std::regex_search(broker.log(), connected)) << broker.log();
    EXPECT_TRUE(broker.log_contains("Sending CONNACK to orvo-access-control (0, 0)"));
}

TEST_F(MqttBroker, SubscriptionIsAcknowledgedAndOwnQos0PublishComesBack) {
    BrokerClient c(options({{kTopic, 0}}));
    // Settled here covers both CONNECT and SUBSCRIBE, so the publish below can't overtake the
    // subscription.
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();
    EXPECT_TRUE(broker.log_contains("Received SUBSCRIBE from orvo-access-control"));
    EXPECT_TRUE(broker.log_contains(std::string(kTopic) + " (QoS 0)"));

    const std::string payload = R"({"m":"0123456789abcdef","i":3,"s":true})";
    ASSERT_EQ(mqtt_client_publish(&c.client, kTopic, payload.data(), payload.size(), 0), MQTT_OK);
    // Being settled isn't enough for QoS 0: the publish is complete once written, while its echo
    // from the broker is still on the way.
    ASSERT_TRUE(c.sync_until([&] { return c.has_received(1); })) << broker.log();
    const Received m = c.received().at(0);
    EXPECT_EQ(m.topic, kTopic);
    EXPECT_EQ(m.payload, payload);
    EXPECT_EQ(m.qos, 0);
    EXPECT_FALSE(m.retain);
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(MqttBroker, Qos1AndQos2FromTheClient) {
    for (int qos : {1, 2}) {
        SCOPED_TRACE(qos);
        // A separate identifier per round keeps the output files and the awaited SUBACK log lines
        // of the two subscribers apart.
        const std::string id = "sub-q" + std::to_string(qos);
        auto sub = subscriber(id, qos);
        BrokerClient c(options());
        ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
        const std::string payload = "delivered at QoS " + std::to_string(qos);
        // The QoS goes into bits 1 and 2 of the publish flags: 1 becomes 2 and 2 becomes 4.
        ASSERT_EQ(
            mqtt_client_publish(&c.client, kTopic, payload.data(), payload.size(), static_cast<std::uint8_t>(qos << 1)),
            MQTT_OK);
        // Settled: the broker acknowledged (PUBACK, or PUBREC and PUBCOMP).
        ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();
        EXPECT_TRUE(c.errors.empty());
        EXPECT_EQ(sub->wait(std::chrono::seconds(5)), 0);
        // mosquitto_sub ends each printed payload with a newline.
        EXPECT_EQ(read_file(broker.dir().file(id + ".out")), payload + "\n");
        // d0 shows that the broker saw a first transmission, not a repeat.
        EXPECT_TRUE(broker.log_contains("Received PUBLISH from orvo-access-control (d0, q" + std::to_string(qos)));
        if (qos == 2) {
            EXPECT_TRUE(broker.log_contains("Received PUBREL from orvo-access-control"));
            EXPECT_TRUE(broker.log_contains("Sending PUBCOMP to orvo-access-control"));
        }
    }
}

TEST_F(MqttBroker, Qos1AndQos2ToTheClient) {
    // A broker delivers at the lower of the published and the subscribed QoS, so subscribing at 2
    // lets both rounds arrive at the level they were sent with.
    BrokerClient c(options({{kTopic, 2}}));
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();
    for (int qos : {1, 2}) {
        SCOPED_TRACE(qos);
        const std::string payload = "to the client at QoS " + std::to_string(qos);
        const std::size_t before = c.received().size();
        ASSERT_TRUE(run_tool(broker.tool("mosquitto_pub", {"-t", kTopic, "-q", std::to_string(qos), "-m", payload}),
                             broker.dir()));
        // Also waits for settled, so that our acknowledgements are finished before the next round
        // and before the log checks below.
        ASSERT_TRUE(c.sync_until([&] { return c.has_received(before + 1) && c.settled(); })) << broker.log();
        const Received m = c.received().back();
        EXPECT_EQ(m.payload, payload);
        EXPECT_EQ(m.qos, qos);
        // Messages above QoS 0 must carry an identifier, and it is never 0.
        EXPECT_NE(m.packet_id, 0);
    }
    EXPECT_TRUE(broker.log_contains("Received PUBACK from orvo-access-control"));
    EXPECT_TRUE(broker.log_contains("Received PUBREC from orvo-access-control"));
    EXPECT_TRUE(broker.log_contains("Received PUBCOMP from orvo-access-control"));
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ(c.received().size(), 2u) << "each message once";
}

TEST_F(MqttBroker, PublishLargerThanTheReceiveBuffer) {
    auto o = options({{kTopic, 0}});
    // The 2000-byte payload below can't fit in 1024 bytes, so receive fills the buffer with a
    // partial packet and gives up.
    o.recv_size = 1024;
    BrokerClient c(o);
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
    ASSERT_TRUE(run_tool(broker.tool("mosquitto_pub", {"-t", kTopic, "-m", std::string(2000, 'x')}), broker.dir()));
    ASSERT_TRUE(c.sync_until([&] { return !c.errors.empty(); })) << broker.log();
    EXPECT_EQ(c.errors.front(), MQTT_ERROR_RECV_BUFFER_TOO_SMALL) << mqtt_client_error_name(c.errors.front());
    EXPECT_TRUE(c.received().empty());

    // The next sync reconnects; messages that fit arrive again.
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
    EXPECT_EQ(c.reconnects, 2);
    ASSERT_TRUE(run_tool(broker.tool("mosquitto_pub", {"-t", kTopic, "-m", "small"}), broker.dir()));
    ASSERT_TRUE(c.sync_until([&] { return c.has_received(1); }));
    EXPECT_EQ(c.received().at(0).payload, "small");
}

TEST_F(MqttBroker, KeepAliveHoldsTheConnection) {
    auto o = options();
    o.keep_alive = 2; // the broker gives up after 3 s of silence
    BrokerClient c(o);
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
    // The condition never holds, so this syncs for the full 4.5 seconds, longer than the broker's
    // limit. For a keep-alive of 2, send computes 2 * 3 / 4 = 1 and queues a ping once more than
    // one second has passed since the last write.
    c.sync_until([] { return false; }, std::chrono::milliseconds(4500));
    EXPECT_TRUE(c.errors.empty()) << error_names(c.errors);
    EXPECT_EQ(c.reconnects, 1);
    EXPECT_TRUE(broker.log_contains("Received PINGREQ from orvo-access-control"));
    EXPECT_TRUE(broker.log_contains("Sending PINGRESP to orvo-access-control"));
    // The broker logs this text when it drops a client that was silent for too long.
    EXPECT_EQ(broker.log().find("exceeded timeout"), std::string::npos) << broker.log();
}

TEST_F(MqttBroker, RestartedBrokerGetsReconnectAndSubscriptionsAgain) {
    BrokerClient c(options({{kTopic, 0}}));
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
    const int port = broker.port();
    broker.stop();
    // Starting again truncates the log, so the SUBSCRIBE line checked below can come only from the
    // new connection.
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_EQ(broker.port(), port);

    // The module eventing pings every second; a dead connection shows up at
    // the next writes.
    ASSERT_TRUE(c.sync_until([&] {
        // Pings force writes, since a closed peer is noticed by a failing write and not by the
        // read. They stop after the reconnect, because an open PINGREQ would keep the client from
        // settling.
        if (c.reconnects < 2)
            mqtt_client_ping(&c.client);
        return c.reconnects >= 2 && c.settled();
    })) << broker.log();
    EXPECT_FALSE(c.errors.empty());
    EXPECT_TRUE(broker.log_contains("Received SUBSCRIBE from orvo-access-control"));
    ASSERT_TRUE(run_tool(broker.tool("mosquitto_pub", {"-t", kTopic, "-m", "after restart"}), broker.dir()));
    ASSERT_TRUE(c.sync_until([&] { return c.has_received(1); })) << broker.log();
    EXPECT_EQ(c.received().at(0).payload, "after restart");
}

TEST_F(MqttBroker, MegabytesThroughTheBrokerAndBack) {
    auto o = options({{kTopic, 0}});
    o.client_id = "kvr-distridb";
    // Both buffers must hold the whole packet at once: 5242880 bytes leave room for the
    // 3145728-byte payload and its header.
    o.send_size = o.recv_size = 5242880;
    BrokerClient c(o);
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); }));
    std::string payload(3 * 1024 * 1024, '\0');
    // The pattern shifts by one every 4096 bytes: byte 0 is 0 and byte 4096 is 28672 + 1, which is
    // 1 modulo 256. A lost or misplaced block therefore shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_EQ(mqtt_client_publish(&c.client, kTopic, payload.data(), payload.size(), 0), MQTT_OK);
    ASSERT_TRUE(c.sync_until([&] { return c.has_received(1); })) << broker.log();
    EXPECT_TRUE(c.errors.empty()) << error_names(c.errors);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of payload.
    EXPECT_TRUE(c.received().at(0).payload == payload);
}

class MqttBrokerWithPasswords : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.log(); }
    // Anonymous access is off and one user exists; start() creates the password file from these
    // values.
    Mosquitto broker{{false, "module", "s3cret"}};
};

TEST_F(MqttBrokerWithPasswords, AnonymousIsRefusedWithCode5AndTheNextSyncReconnects) {
    BrokerClient::Options o;
    o.port = broker.port();
    BrokerClient c(o);
    // The user is still empty, so the first CONNECT is anonymous. The broker answers with return
    // code 5, which handle turns into the refused error.
    ASSERT_TRUE(c.sync_until([&] { return !c.errors.empty(); })) << broker.log();
    EXPECT_EQ(c.errors.front(), MQTT_ERROR_CONNECTION_REFUSED) << mqtt_client_error_name(c.errors.front());
    EXPECT_TRUE(broker.log_contains("Sending CONNACK to 127.0.0.1 (0, 5)"));
    EXPECT_EQ(c.reconnects, 1);

    // Set before the next sync, whose reconnect callback reads them for the new CONNECT.
    c.user = "module";
    c.password = "s3cret";
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();
    EXPECT_EQ(c.reconnects, 2);
    // The user name in the log line proves that the second connection was authenticated and not
    // merely accepted.
    EXPECT_TRUE(broker.log_contains("as orvo-access-control (p2, c0, k400, u'module')"));
}

} // namespace
