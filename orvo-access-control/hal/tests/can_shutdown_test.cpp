// CAN open and close while frames keep arriving from the coprocessor: a
// frame that meets a closing port is dropped, never pushed into a released
// pipe, and no handler runs after its deinit returned.
#include "pty_board.h"

#include "hal/hal.h"

#include <gtest/gtest.h>

namespace board_test {
namespace {

struct Counter {
    std::atomic<int> frames{0};
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0};
};

void count_frame(bool, uint32_t, const uint8_t *, int length, void *context) {
    auto *counter = static_cast<Counter *>(context);
    EXPECT_EQ(length, 4);
    if (counter->closed.load())
        counter->after_close.fetch_add(1);
    counter->frames.fetch_add(1);
}

using CanShutdownTest = BoardRoot;

TEST_F(CanShutdownTest, FramesDuringDeinit) {
    start_board();
    std::atomic<bool> stop{false};
    std::thread bus([&] {
        const Bytes frame{0xFF, 0x00, 0x00, 0x01, 0x23, 0x04, 1, 2, 3, 4};
        Bytes burst;
        for (int i = 0; i < 50; ++i)
            burst.insert(burst.end(), frame.begin(), frame.end());
        while (!stop.load()) {
            coproc1.write(burst);
            std::this_thread::sleep_for(1ms);
        }
    });
    int total = 0;
    for (int round = 0; round < 150; ++round) {
        Counter counter;
        ASSERT_TRUE(hal_can_init(1, 125000, count_frame, &counter));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
        ASSERT_TRUE(hal_can_deinit(1));
        counter.closed.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(counter.after_close.load(), 0) << round;
        total += counter.frames.load();
    }
    stop.store(true);
    bus.join();
    // The frames did reach open ports.
    EXPECT_GT(total, 0);
}

} // namespace
} // namespace board_test
