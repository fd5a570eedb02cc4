// Modules written to from several threads at once while their peers'
// entries, heartbeats and copies run on other threads: they must end equal.
#include "replication_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace distridb::test {
namespace {

class ReplicationStressTest : public BusTest {};

TEST_F(ReplicationStressTest, ModulesWrittenConcurrentlyEndEqual) {
    reset_modules({"a.local", "b.local"}, {}, false);
    Module &a = module(0), &b = module(1);
    ASSERT_TRUE(a.write("INSERT INTO users VALUES (0, 'both', '')"));
    ASSERT_TRUE(bus_.pump());
    std::atomic<bool> stop{false};
    // The receive worker of both modules.
    std::thread pump([&] {
        while (!stop) {
            bus_.pump(1u << 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(a.replication->start_heartbeat());
    ASSERT_TRUE(b.replication->start_heartbeat());
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        Module &m = w % 2 ? b : a;
        writers.emplace_back([&m, w] {
            for (int i = 0; i < 25; ++i) {
                const int id = w * 1000 + i + 1;
                EXPECT_TRUE(m.write("INSERT INTO users VALUES (" + std::to_string(id) + ", 'w', 'x')"));
                // One row written on both sides at once now and then.
                if (i % 5 == 0) {
                    EXPECT_TRUE(m.write("UPDATE users SET badge = '" + m.name + "' WHERE id = 0"));
                }
            }
        });
    }
    for (std::thread &t : writers)
        t.join();
    // Heartbeats every 50 ms repair what the races left; give them time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool equal = false;
    while (!equal && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        equal = a.position() == b.position() && a.digest() == b.digest() && !a.sync->in_progress() &&
                !b.sync->in_progress();
    }
    a.replication->stop_heartbeat();
    b.replication->stop_heartbeat();
    stop = true;
    pump.join();
    ASSERT_TRUE(bus_.pump());
    EXPECT_TRUE(equal);
    EXPECT_EQ(a.position(), b.position());
    EXPECT_EQ(a.digest(), b.digest());
    EXPECT_EQ(sqldiff(a, b), "");
    RecordProperty("copies", static_cast<int>(bus_.count("sync-fulldb")));
}

} // namespace
} // namespace distridb::test
