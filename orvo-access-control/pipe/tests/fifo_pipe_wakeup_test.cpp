// A waiter that has decided to sleep but is not yet asleep must still get the
// other side's signal. A hook holds the waiter exactly there, with its lock,
// while the other side makes progress.
//
// Built twice: against the pipe, where the waiter wakes, and against a variant
// that signals without the waiter's lock, where the signal is lost.
#include <pipe/fifo_pipe.h>

#include "pipe_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

using namespace pipe_test;

namespace {

#ifdef FIFO_PIPE_LITERAL_SIGNALLING
constexpr bool kSignalsUnderWaitersLock = false;
#define WAKEUP_SUITE FifoPipeUnlockedSignalling
#else
constexpr bool kSignalsUnderWaitersLock = true;
#define WAKEUP_SUITE FifoPipeWakeup
#endif

// How long the hook holds the waiter when the other side's call cannot finish.
constexpr auto kHold = 300ms;

struct Gate {
    std::atomic<bool> waiter_held{false};
    std::atomic<bool> other_started{false};
    std::atomic<bool> other_returned{false};
    std::atomic<bool> other_returned_while_held{false};
    std::atomic<bool> released{false};
};
Gate *g_gate = nullptr;

// Holds the first waiter until the other side's call has returned, or until
// it is clear that call cannot return while the waiter keeps its lock.
void hold_waiter() {
    Gate &gate = *g_gate;
    if (gate.waiter_held.exchange(true))
        return;
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!gate.other_started.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    const auto until = std::chrono::steady_clock::now() + kHold;
    while (!gate.other_returned.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    gate.other_returned_while_held = gate.other_returned.load();
    gate.released = true;
}

bool wait_for_flag(const std::atomic<bool> &flag) {
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WAKEUP_SUITE : public ::testing::Test {
  protected:
    void SetUp() override {
        g_gate = &gate_;
        pipe_ = fifo_pipe_create(sizeof(std::uint32_t), 4);
        ASSERT_NE(pipe_, nullptr);
        producer_ = fifo_pipe_producer_new(pipe_);
        consumer_ = fifo_pipe_consumer_new(pipe_);
        fifo_pipe_free(pipe_);
    }
    void TearDown() override {
        fifo_pipe_test_before_pushed_wait = nullptr;
        fifo_pipe_test_before_popped_wait = nullptr;
        g_gate = nullptr;
    }

    Gate gate_;
    fifo_pipe *pipe_ = nullptr;
    fifo_pipe *producer_ = nullptr;
    fifo_pipe *consumer_ = nullptr;
};

TEST_F(WAKEUP_SUITE, ConsumerAboutToSleepGetsThePush) {
    fifo_pipe_test_before_pushed_wait = hold_waiter;
    auto pop = start([this] {
        std::uint32_t value = 0;
        const std::size_t n = fifo_pipe_pop(consumer_, &value, 1);
        return n == 1 ? value : 0u;
    });
    ASSERT_TRUE(wait_for_flag(gate_.waiter_held)) << "the consumer never got ready to sleep";

    auto push = start([this] {
        const std::uint32_t value = 42;
        gate_.other_started = true;
        const std::size_t n = fifo_pipe_push(producer_, &value, 1);
        gate_.other_returned = true;
        return n;
    });
    ASSERT_TRUE(push.finishes());
    EXPECT_EQ(push.get(), 1u);
    ASSERT_TRUE(wait_for_flag(gate_.released));

    if (kSignalsUnderWaitersLock) {
        EXPECT_FALSE(gate_.other_returned_while_held) << "the push signalled without the consumer's lock";
        ASSERT_TRUE(pop.finishes()) << "the consumer slept through the push";
        EXPECT_EQ(pop.get(), 42u);
        fifo_pipe_producer_free(producer_);
    } else {
        EXPECT_TRUE(gate_.other_returned_while_held);
        EXPECT_TRUE(pop.stays_blocked()) << "expected the consumer to sleep with the element queued";
        // Only the end of the stream wakes it now; the element was there all along.
        fifo_pipe_producer_free(producer_);
        ASSERT_TRUE(pop.finishes());
        EXPECT_EQ(pop.get(), 42u);
    }
    fifo_pipe_consumer_free(consumer_);
}

TEST_F(WAKEUP_SUITE, ProducerAboutToSleepGetsThePop) {
    // 31 elements fill a pipe with limit 4.
    const std::vector<std::uint32_t> fill(31, 7);
    ASSERT_EQ(fifo_pipe_push(producer_, fill.data(), fill.size()), fill.size());

    fifo_pipe_test_before_popped_wait = hold_waiter;
    auto push = start([this] {
        const std::uint32_t value = 42;
        return fifo_pipe_push(producer_, &value, 1);
    });
    ASSERT_TRUE(wait_for_flag(gate_.waiter_held)) << "the producer never got ready to sleep";

    auto pop = start([this] {
        std::uint32_t value = 0;
        gate_.other_started = true;
        const std::size_t n = fifo_pipe_pop(consumer_, &value, 1);
        gate_.other_returned = true;
        return n;
    });
    ASSERT_TRUE(pop.finishes());
    EXPECT_EQ(pop.get(), 1u);
    ASSERT_TRUE(wait_for_flag(gate_.released));

    if (kSignalsUnderWaitersLock) {
        EXPECT_FALSE(gate_.other_returned_while_held) << "the pop signalled without the producer's lock";
        ASSERT_TRUE(push.finishes()) << "the producer slept through the pop";
        EXPECT_EQ(push.get(), 1u);
        fifo_pipe_consumer_free(consumer_);
    } else {
        EXPECT_TRUE(gate_.other_returned_while_held);
        EXPECT_TRUE(push.stays_blocked()) << "expected the producer to sleep with a slot free";
        // Only the consumer leaving wakes it now, and then nothing is stored.
        fifo_pipe_consumer_free(consumer_);
        ASSERT_TRUE(push.finishes());
        EXPECT_EQ(push.get(), 0u);
    }
    fifo_pipe_producer_free(producer_);
}

} // namespace
