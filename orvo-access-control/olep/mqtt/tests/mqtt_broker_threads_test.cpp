// Publishers on several threads and the two sync threads of the module
// eventing, against mosquitto: every message comes back once, in each
// publisher's order per QoS (the broker holds QoS 1 messages back while its
// window of unacknowledged ones is full, and lets QoS 0 ones pass).
#include "mosquitto_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace mqtt_test;

namespace {

// Four publishers send 250 messages each while two threads call mqtt_client_sync on the same
// client, so sending and receiving overlap throughout. The payload "publisher:number" lets the
// checks at the end rebuild, from the received list alone, who sent what and in which order.
TEST(MqttBrokerThreads, EveryMessageComesBackOnceInPublisherOrder) {
    constexpr int kPublishers = 4;
    constexpr int kMessages = 250;
    constexpr const char *kTopic = "/orvo/olep/evt/output";
    Mosquitto broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BrokerClient::Options o;
    o.port = broker.port();
    o.send_size = 256 * 1024;
    o.subscriptions = {{kTopic, 1}};
    BrokerClient c(o);
    // Nothing may be published before the subscription stands: the broker would not send such a
    // message back, and the count at the end would fall short.
    ASSERT_TRUE(c.sync_until([&] { return c.settled(); })) << broker.log();

    std::atomic<bool> stop{false};
    std::atomic<int> sync_errors{0};
    std::vector<std::thread> syncers;
    for (int s = 0; s < 2; ++s)
        syncers.emplace_back([&] {
            while (!stop) {
                if (mqtt_client_sync(&c.client) != MQTT_OK)
                    ++sync_errors;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    std::atomic<int> refused{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kPublishers; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                const std::string payload = std::to_string(t) + ":" + std::to_string(i);
                // Numbers 0, 3, ..., 249 go as QoS 1, which makes 84 of each publisher's 250; the
                // other 166 go as QoS 0.
                const std::uint8_t qos = i % 3 == 0 ? MQTT_PUBLISH_QOS_1 : MQTT_PUBLISH_QOS_0;
                if (mqtt_client_publish(&c.client, kTopic, payload.data(), payload.size(), qos) != MQTT_OK)
                    ++refused;
            }
        });
    for (auto &publisher : publishers)
        publisher.join();
    // The sync threads must still run here, because they bring in the echoes. The deadline turns a
    // lost message into a failed count instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!c.has_received(kPublishers * kMessages) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto &syncer : syncers)
        syncer.join();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(sync_errors, 0);
    // The one reconnect is the first connection; a second would mean that it broke during the run.
    EXPECT_EQ(c.reconnects, 1);
    const auto received = c.received();
    EXPECT_EQ(received.size(), std::size_t{kPublishers * kMessages});
    std::map<std::pair<int, int>, int> last; // (publisher, QoS) -> number
    std::set<std::string> distinct;
    int out_of_order = 0;
    for (const Received &m : received) {
        const int thread = std::stoi(m.payload.substr(0, m.payload.find(':')));
        const int number = std::stoi(m.payload.substr(m.payload.find(':') + 1));
        EXPECT_EQ(m.qos, number % 3 == 0 ? 1 : 0) << m.payload;
        // try_emplace inserts the first number of a (publisher, QoS) pair and otherwise yields the
        // stored one, which the new number must exceed. 4 (QoS 0) arriving before 3 (QoS 1) is
        // fine, as they have separate keys.
        auto [at, first] = last.try_emplace({thread, m.qos}, number);
        if (!first && number <= at->second)
            ++out_of_order;
        at->second = number;
        distinct.insert(m.payload);
    }
    EXPECT_EQ(distinct.size(), received.size()) << "a message came twice";
    EXPECT_EQ(out_of_order, 0);
}

} // namespace
