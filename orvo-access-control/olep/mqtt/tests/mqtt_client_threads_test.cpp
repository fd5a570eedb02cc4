// Several threads on one client: publishers beside two sync threads, and the
// hold of the lock across the reconnect callback.
#include <mqtt/mqtt_client.h>

#include "mqtt_test_support.h"
#include "send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

using namespace mqtt_test;

namespace {

// True when another thread can take the client lock right now.
bool lock_is_free(mqtt_client &client) {
    // A thread of its own is needed: the caller may hold the lock itself, and try_lock on a
    // std::mutex that the calling thread already owns is undefined behaviour.
    return std::async(std::launch::async,
                      [&client] {
                          if (!client.lock.try_lock())
                              return false;
                          // Gives the lock back, so that asking does not change the state that was
                          // asked about.
                          client.lock.unlock();
                          return true;
                      })
        .get();
}

// The publishers queue 1600 messages, the two sync threads write them, and a peer thread parses
// the stream, checks the order and feeds acknowledgements back for the sync threads to read. Half
// of the messages are QoS 1, so 800 acknowledgements flow against the stream of publishes.
TEST(MqttClientThreads, PublishersAndTwoSyncThreadsLoseAndReorderNothing) {
    constexpr int kPublishers = 4;
    constexpr int kMessages = 400;
    ScriptedClient c(256 * 1024, 4096);
    ASSERT_EQ(c.connect(), MQTT_OK);

    // The peer acknowledges every QoS 1 PUBLISH and checks each publisher's
    // order.
    std::atomic<bool> stop{false};
    // This and the two counters below belong to the peer thread; they are plain variables because
    // the test reads them only after joining it.
    std::map<int, int> next_expected;
    int out_of_order = 0;
    int publishes = 0;
    std::thread peer([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Bytes acks;
        // Ends once every PUBLISH was seen and no acknowledgement is left to write; the deadline
        // keeps a lost message from hanging the test.
        while ((publishes < kPublishers * kMessages || !acks.empty()) && std::chrono::steady_clock::now() < deadline) {
            c.peer().write_some(acks);
            // With acknowledgements pending the wait for a packet is short, so that writing them
            // resumes soon.
            auto packet = c.peer().read_packet(acks.empty() ? 200ms : 5ms);
            if (!packet || packet->type != MQTT_CONTROL_PUBLISH)
                continue;
            ++publishes;
            const std::size_t topic_length = std::size_t{packet->body[0]} << 8 | packet->body[1];
            const unsigned qos = (packet->flags >> 1) & 3;
            // Skips the topic and, above QoS 0, the two identifier bytes. The topic here has 21
            // characters, so the payload starts at 23 for QoS 0 and at 25 for QoS 1.
            const std::size_t payload_at = 2 + topic_length + (qos != 0 ? 2 : 0);
            const std::string payload(packet->body.begin() + static_cast<std::ptrdiff_t>(payload_at),
                                      packet->body.end());
            const int thread = std::stoi(payload.substr(0, payload.find(':')));
            const int number = std::stoi(payload.substr(payload.find(':') + 1));
            // One sequence per publisher across both QoS levels, since the peer reads directly
            // what the client wrote. Gaps, repeats and swaps all count as out of order.
            if (number != next_expected[thread])
                ++out_of_order;
            next_expected[thread] = number + 1;
            if (qos == 1) {
                // The identifier follows the topic, high byte first; the PUBACK has to return it
                // unchanged.
                const std::uint16_t id =
                    static_cast<std::uint16_t>(packet->body[2 + topic_length] << 8 | packet->body[3 + topic_length]);
                acks = acks + bytes({0x40, 2, id >> 8, id & 0xFF});
            }
        }
    });

    std::vector<std::thread> syncers;
    std::atomic<int> sync_errors{0};
    for (int s = 0; s < 2; ++s)
        syncers.emplace_back([&] {
            // No pause between syncs, so the two threads compete with each other and with the
            // publishers for the lock all the time.
            while (!stop)
                if (mqtt_client_sync(&c.client) != MQTT_OK)
                    ++sync_errors;
        });
    std::vector<std::thread> publishers;
    std::atomic<int> refused{0};
    for (int t = 0; t < kPublishers; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                const std::string payload = std::to_string(t) + ":" + std::to_string(i);
                const std::uint8_t qos = i % 2 == 0 ? MQTT_PUBLISH_QOS_0 : MQTT_PUBLISH_QOS_1;
                if (mqtt_client_publish(&c.client, "/orvo/olep/evt/output", payload.data(), payload.size(), qos) !=
                    MQTT_OK)
                    ++refused;
            }
        });
    for (auto &publisher : publishers)
        publisher.join();
    peer.join();
    // Let the last acknowledgements in.
    std::this_thread::sleep_for(100ms);
    // Only now, as the sync threads are the ones that read those acknowledgements and complete the
    // queue entries.
    stop = true;
    for (auto &syncer : syncers)
        syncer.join();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(sync_errors, 0);
    EXPECT_EQ(publishes, kPublishers * kMessages);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(c.reconnects, 1);
    std::lock_guard<std::mutex> guard(c.client.lock);
    // Completed entries stay in the queue until a compaction removes them, so the check is on
    // their state, not on an empty queue. A QoS 1 PUBLISH whose PUBACK was missed would show here.
    for (std::size_t i = 0; i < c.client.queue.count; ++i)
        EXPECT_EQ(mqtt_detail::queue_at(c.client.queue, i).state, MQTT_QUEUED_COMPLETE) << i;
}

// A reconnect callback that tries twice within one call: the first connect
// fails, the second succeeds.
struct RetryingOwner {
    PeerSocket socket;
    // Too small even for the 33 byte CONNECT, so the first connect fails for want of room.
    std::vector<std::uint8_t> too_small = std::vector<std::uint8_t>(48);
    std::vector<std::uint8_t> send_buffer = std::vector<std::uint8_t>(4096);
    std::vector<std::uint8_t> recv_buffer = std::vector<std::uint8_t>(4096);
    int first_result = 0;
    // Both flags are taken inside the callback, because the lock's state at these moments cannot
    // be seen once the sync has returned.
    bool held_after_failure = false;
    bool free_after_success = false;

    // Entered with the client lock held. A failed connect keeps it, so the second reinit is still
    // protected from publishers; the successful connect releases it.
    static void reconnect(mqtt_client *client, void *self_pointer) {
        auto &self = *static_cast<RetryingOwner *>(self_pointer);
        mqtt_client_reinit(client, self.socket.client_fd(), self.too_small.data(), self.too_small.size(),
                           self.recv_buffer.data(), self.recv_buffer.size());
        self.first_result =
            mqtt_client_connect(client, "orvo-access-control", nullptr, nullptr, 0, nullptr, nullptr, 0, 400);
        self.held_after_failure = !lock_is_free(*client);
        mqtt_client_reinit(client, self.socket.client_fd(), self.send_buffer.data(), self.send_buffer.size(),
                           self.recv_buffer.data(), self.recv_buffer.size());
        if (mqtt_client_connect(client, "orvo-access-control", nullptr, nullptr, 0, nullptr, nullptr, 0, 400) !=
            MQTT_OK)
            return;
        // Has to come after the success check, since a failed connect returns with the lock still
        // held.
        self.free_after_success = lock_is_free(*client);
        // Takes the lock itself, which works only because the successful connect gave it up; with
        // the lock still held this call would block.
        mqtt_client_subscribe(client, "/orvo/olep/cmd/output", 0);
    }
};

TEST(MqttClientLockDiscipline, FailedConnectKeepsTheLockForTheNextTry) {
    RetryingOwner owner;
    mqtt_client client;
    mqtt_client_init(&client, &RetryingOwner::reconnect, &owner, nullptr, nullptr);
    EXPECT_EQ(mqtt_client_sync(&client), MQTT_OK);
    EXPECT_EQ(owner.first_result, MQTT_ERROR_SEND_BUFFER_IS_FULL);
    EXPECT_TRUE(owner.held_after_failure) << "a failed connect released the lock";
    EXPECT_TRUE(owner.free_after_success) << "a successful connect kept the lock";
    EXPECT_TRUE(lock_is_free(client));
    // The one sync wrote both packets, in queue order and without waiting for a CONNACK.
    const auto connect = owner.socket.read_packet();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->type, MQTT_CONTROL_CONNECT);
    const auto subscribe = owner.socket.read_packet();
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->type, MQTT_CONTROL_SUBSCRIBE);
}

// A reconnect callback that cannot open a socket and gives up.
struct GivingUpOwner {
    int calls = 0;
    // Returns without a connect, thus with the lock still held; releasing it is left to the
    // mqtt_client_sync that made the call.
    static void reconnect(mqtt_client *client, void *self_pointer) {
        ++static_cast<GivingUpOwner *>(self_pointer)->calls;
        client->socket = -1;
    }
};

TEST(MqttClientLockDiscipline, CallbackThatNeverConnectsLeavesTheLockToTheSyncStep) {
    GivingUpOwner owner;
    mqtt_client client;
    mqtt_client_init(&client, &GivingUpOwner::reconnect, &owner, nullptr, nullptr);
    EXPECT_NE(mqtt_client_sync(&client), MQTT_OK);
    EXPECT_TRUE(lock_is_free(client));
    // If the failed sync had kept the lock, this call would hang instead of returning an error.
    EXPECT_NE(mqtt_client_publish(&client, "t", "x", 1, 0), MQTT_OK) << "refused, and without blocking";
    EXPECT_NE(mqtt_client_sync(&client), MQTT_OK);
    EXPECT_EQ(owner.calls, 2) << "every sync tries again";
    EXPECT_TRUE(lock_is_free(client));
}

// A reconnect that takes its time: publishers wait in their call and get in
// once the connection stands.
struct SlowOwner {
    PeerSocket socket;
    std::vector<std::uint8_t> send_buffer = std::vector<std::uint8_t>(4096);
    std::vector<std::uint8_t> recv_buffer = std::vector<std::uint8_t>(4096);
    // Can be fulfilled once only, so an owner serves a single reconnect; a second call would throw
    // at set_value.
    std::promise<void> entered;
    std::shared_future<void> may_connect;

    static void reconnect(mqtt_client *client, void *self_pointer) {
        auto &self = *static_cast<SlowOwner *>(self_pointer);
        // Signals from within the callback, when the lock is already held, so a publish started
        // after this must wait for it.
        self.entered.set_value();
        self.may_connect.wait();
        mqtt_client_reinit(client, self.socket.client_fd(), self.send_buffer.data(), self.send_buffer.size(),
                           self.recv_buffer.data(), self.recv_buffer.size());
        mqtt_client_connect(client, "orvo-access-control", nullptr, nullptr, 0, nullptr, nullptr, 0, 400);
    }
};

TEST(MqttClientLockDiscipline, PublishersWaitForTheReconnect) {
    SlowOwner owner;
    std::promise<void> go;
    owner.may_connect = go.get_future().share();
    mqtt_client client;
    mqtt_client_init(&client, &SlowOwner::reconnect, &owner, nullptr, nullptr);
    // The sync needs its own thread, as its callback blocks until go is set further down.
    auto syncing = std::async(std::launch::async, [&] { return mqtt_client_sync(&client); });
    // Without this wait the publish could reach the client before the sync does and be refused at
    // once instead of waiting.
    owner.entered.get_future().wait();
    auto publishing = std::async(std::launch::async, [&] { return mqtt_client_publish(&client, "t", "x", 1, 0); });
    // launch::async matters here: a deferred task would not start, and wait_for would report
    // deferred instead of timeout.
    EXPECT_EQ(publishing.wait_for(200ms), std::future_status::timeout) << "publish went past the reconnect";
    go.set_value();
    ASSERT_EQ(publishing.wait_for(5s), std::future_status::ready);
    // The waiting publish sees the state after the reconnect, so it is accepted although the
    // client was unconnected when the call began.
    EXPECT_EQ(publishing.get(), MQTT_OK);
    ASSERT_EQ(syncing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(syncing.get(), MQTT_OK);
}

} // namespace
