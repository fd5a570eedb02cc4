// Functional behaviour of the pipe through its handles: end of stream, growth,
// blocking at the maximum, producers without consumers, and what a pop returns.
#include <pipe/fifo_pipe.h>

#include "pipe_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

using namespace pipe_test;

namespace {

// Drives the pipe from several threads and compares what comes out, byte for byte, with what
// numbered() predicts. Calls that may block run through start(), whose Pending tells a finished
// call from a stuck one by waiting for a limited time. The creator's handle counts as producer and
// consumer at once, so tests about the end of the stream or about missing consumers first make
// separate handles and then free the creator's. Handles are freed after the calls using them have
// returned. push_numbered and pop_some take the element size for sizing their buffers, because the
// pipe itself counts in elements.
std::size_t push_numbered(fifo_pipe *pipe, std::size_t element_size, std::uint32_t first, std::size_t count) {
    const auto elements = numbered(element_size, first, count);
    return fifo_pipe_push(pipe, elements.data(), count);
}

// Pops up to `count` elements and returns exactly what came out.
std::vector<std::byte> pop_some(fifo_pipe *pipe, std::size_t element_size, std::size_t count) {
    std::vector<std::byte> buffer(element_size * count);
    // The pop runs before the resize, while the buffer still has room for the whole request. With
    // size 8, count 10 and 3 elements queued, 80 bytes shrink to 24; at the end of the stream the
    // result is empty.
    buffer.resize(element_size * fifo_pipe_pop(pipe, buffer.data(), count));
    return buffer;
}

} // namespace

TEST(FifoPipeCreate, ElementSizeZeroGivesNone) {
    EXPECT_EQ(fifo_pipe_create(0, 0), nullptr);
    EXPECT_EQ(fifo_pipe_create(0, 16), nullptr);
}

TEST(FifoPipeEndOfStream, BlockedConsumersReturnZeroWhenLastProducerGoes) {
    fifo_pipe *pipe = fifo_pipe_create(8, 0);
    ASSERT_NE(pipe, nullptr);
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    std::array<fifo_pipe *, 3> consumers{};
    for (auto &consumer : consumers)
        consumer = fifo_pipe_consumer_new(pipe);
    // This handle is a producer too. Only once it is gone is `producer` the last one, so that
    // freeing that handle ends the stream.
    fifo_pipe_free(pipe);

    std::vector<Pending<std::size_t>> pops;
    // Each lambda copies its handle, because the loop variable has moved on by the time the thread
    // runs.
    for (fifo_pipe *consumer : consumers)
        pops.push_back(start([consumer] {
            std::array<std::byte, 8> element{};
            return fifo_pipe_pop(consumer, element.data(), 1);
        }));
    // Checking one pop is enough to spend the blocking time, which also lets the other two threads
    // reach their wait.
    EXPECT_TRUE(pops[0].stays_blocked()) << "pop returned while a producer was left";

    fifo_pipe_producer_free(producer);
    for (auto &pop : pops) {
        // finishes() comes before get() because get() has no time limit and would hang the test on
        // a consumer that was not woken.
        ASSERT_TRUE(pop.finishes()) << "a consumer did not see the end of the stream";
        EXPECT_EQ(pop.get(), 0u);
    }
    for (fifo_pipe *consumer : consumers)
        fifo_pipe_consumer_free(consumer);
}

TEST(FifoPipeEndOfStream, QueuedElementsComeOutBeforeTheEnd) {
    fifo_pipe *pipe = fifo_pipe_create(8, 0);
    ASSERT_NE(pipe, nullptr);
    fifo_pipe *consumer = fifo_pipe_consumer_new(pipe);
    ASSERT_EQ(push_numbered(pipe, 8, 0, 3), 3u);
    // The creator's handle was the only producer.
    fifo_pipe_free(pipe);

    // Asking for 10 with 3 queued shows that the missing producer cuts the pop short without
    // losing what was stored.
    EXPECT_EQ(pop_some(consumer, 8, 10), numbered(8, 0, 3));
    std::array<std::byte, 8> element{};
    EXPECT_EQ(fifo_pipe_pop(consumer, element.data(), 1), 0u);
    fifo_pipe_consumer_free(consumer);
}

// The size is not a power of two, and limit 0 means no maximum. The push has its own thread so
// that blocking shows as a failure instead of a hang.
TEST(FifoPipeGrowth, HundredElementsOfTwentyBytesWithoutLimitDoNotBlock) {
    fifo_pipe *pipe = fifo_pipe_create(20, 0);
    ASSERT_NE(pipe, nullptr);
    auto push = start([pipe] { return push_numbered(pipe, 20, 0, 100); });
    ASSERT_TRUE(push.finishes()) << "push blocked on a pipe without limit";
    EXPECT_EQ(push.get(), 100u);
    EXPECT_EQ(pop_some(pipe, 20, 200), numbered(20, 0, 100));
    fifo_pipe_free(pipe);
}

TEST(FifoPipeShrink, DrainingAWrappedPipeKeepsOrder) {
    constexpr std::size_t kSize = 12;
    fifo_pipe *pipe = fifo_pipe_create(kSize, 0);
    ASSERT_NE(pipe, nullptr);
    // Numbers of the next element to go in and to come out; their difference is how many are
    // queued.
    std::uint32_t next_in = 0;
    std::uint32_t next_out = 0;
    // The ASSERT inside leaves only this lambda, not the test, and needs it to return void.
    auto push = [&](std::size_t count) {
        ASSERT_EQ(push_numbered(pipe, kSize, next_in, count), count);
        next_in += static_cast<std::uint32_t>(count);
    };
    auto pop = [&](std::size_t count) {
        const auto got = pop_some(pipe, kSize, count);
        // A pop may return fewer than asked, so both the comparison and next_out follow what
        // really came out.
        const std::size_t n = got.size() / kSize;
        const bool in_order = got == numbered(kSize, next_out, n);
        EXPECT_TRUE(in_order) << "after element " << next_out;
        next_out += static_cast<std::uint32_t>(n);
        return in_order;
    };

    // Move the positions so that the contents wrap around the buffer's end
    // when the pipe grows and later when it shrinks.
    push(20);
    ASSERT_TRUE(pop(20));
    push(25);
    push(1000);
    // Rounds pop 1 to 5 elements, and every fourth one pushes 1 to 3 back. Four rounds thus take
    // out 12 and add 2 on average, so the 1025 queued elements drain slowly while the positions
    // keep moving.
    for (std::size_t round = 0;; ++round) {
        // The test for empty must come first: this handle is itself a producer, so a pop on the
        // empty pipe would wait forever.
        if (next_out == next_in || !pop(1 + round % 5))
            break;
        if (round % 4 == 0 && next_in < 1400)
            push(1 + round % 3);
    }
    EXPECT_EQ(next_out, next_in);

    // Still a working pipe after shrinking to its smallest size.
    push(40);
    EXPECT_TRUE(pop(40));
    EXPECT_EQ(next_out, next_in);
    fifo_pipe_free(pipe);
}

// A limit and the number of elements the pipe really takes under it. For limit 32, max(33, 32) is
// 33, which rounds up to 64 slots, and the free slot leaves 63.
struct BoundedCase {
    std::size_t limit;
    std::size_t holds; // elements that fit before a producer blocks
};

// Names the generated test cases.
void PrintTo(const BoundedCase &c, std::ostream *out) { *out << "limit_" << c.limit; }

class FifoPipeBounded : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(FifoPipeBounded, FullPipeBlocksProducerUntilOneIsPopped) {
    constexpr std::size_t kSize = 16;
    const std::size_t limit = GetParam().limit;
    const std::size_t holds = GetParam().holds;
    fifo_pipe *pipe = fifo_pipe_create(kSize, limit);
    ASSERT_NE(pipe, nullptr);

    auto fill = start([=] { return push_numbered(pipe, kSize, 0, holds); });
    ASSERT_TRUE(fill.finishes()) << "blocked before the pipe was full";
    EXPECT_EQ(fill.get(), holds);

    // The extra element is numbered right after the fill, so that the whole content can later be
    // compared as one run.
    auto one_more = start([=] { return push_numbered(pipe, kSize, static_cast<std::uint32_t>(holds), 1); });
    EXPECT_TRUE(one_more.stays_blocked()) << "a full pipe took one more element";

    EXPECT_EQ(pop_some(pipe, kSize, 1), numbered(kSize, 0, 1));
    // Waiting here also makes sure the late element is stored before the next pop looks for it.
    ASSERT_TRUE(one_more.finishes()) << "the producer was not woken by the pop";
    EXPECT_EQ(one_more.get(), 1u);
    // After one pop, holds - 1 old elements and the late one remain, numbered 1 to holds. Asking
    // for one more would reveal a surplus element.
    EXPECT_EQ(pop_some(pipe, kSize, holds + 1), numbered(kSize, 1, holds));
    fifo_pipe_free(pipe);
}

// The maximum is max(limit + 1, 32) elements rounded up to a power of two,
// with one slot always free.
INSTANTIATE_TEST_SUITE_P(Limits, FifoPipeBounded,
                         ::testing::Values(BoundedCase{1, 31}, BoundedCase{4, 31}, BoundedCase{31, 31},
                                           BoundedCase{32, 63}, BoundedCase{100, 127}));

TEST(FifoPipeBoundedBatch, BatchLargerThanThePipeGoesInParts) {
    constexpr std::size_t kSize = 16;
    fifo_pipe *pipe = fifo_pipe_create(kSize, 4);
    ASSERT_NE(pipe, nullptr);
    auto push = start([=] { return push_numbered(pipe, kSize, 0, 40); });
    EXPECT_TRUE(push.stays_blocked()) << "40 elements fitted into a pipe of 31";

    // The first part is all there is until room for the rest is made.
    EXPECT_EQ(pop_some(pipe, kSize, 40), numbered(kSize, 0, 31));
    // The pop above emptied the pipe, so the remaining 40 - 31 = 9 elements fit and the same push
    // call can return the full count.
    ASSERT_TRUE(push.finishes());
    EXPECT_EQ(push.get(), 40u);
    std::vector<std::byte> rest(kSize * 9);
    EXPECT_EQ(fifo_pipe_pop_exactly(pipe, rest.data(), 9), 9u);
    EXPECT_EQ(rest, numbered(kSize, 31, 9));
    fifo_pipe_free(pipe);
}

TEST(FifoPipeNoConsumer, PushReturnsAtOnceWithoutStoring) {
    fifo_pipe *pipe = fifo_pipe_create(8, 4);
    ASSERT_NE(pipe, nullptr);
    // Made before the creator's handle goes, so that the pipe still has an owner afterwards.
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    // The creator's handle was the only consumer.
    fifo_pipe_free(pipe);

    // More than the maximum: it would block if anything were stored.
    auto push = start([=] { return push_numbered(producer, 8, 0, 100); });
    ASSERT_TRUE(push.finishes()) << "push blocked with no consumer left";
    EXPECT_EQ(push.get(), 0u);
    fifo_pipe_producer_free(producer);
}

TEST(FifoPipeNoConsumer, BlockedProducerReturnsWhatItStoredWhenLastConsumerGoes) {
    fifo_pipe *pipe = fifo_pipe_create(8, 4);
    ASSERT_NE(pipe, nullptr);
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    fifo_pipe *consumer = fifo_pipe_consumer_new(pipe);
    fifo_pipe_free(pipe);

    auto push = start([=] { return push_numbered(producer, 8, 0, 40); });
    EXPECT_TRUE(push.stays_blocked());
    // No room is made here; the producer must wake because nobody is left to make any.
    fifo_pipe_consumer_free(consumer);
    ASSERT_TRUE(push.finishes()) << "the producer was not woken when the last consumer went";
    // Limit 4 holds 31 elements. They count as pushed although no consumer will fetch them, and
    // the other 9 are dropped.
    EXPECT_EQ(push.get(), 31u);
    fifo_pipe_producer_free(producer);
}

// One push of several elements must wake every waiting consumer, one pop of
// several every waiting producer: a single wake-up would leave a sleeper
// behind while there is work for it.
TEST(FifoPipeWakeAll, PushOfSeveralWakesEveryWaitingConsumer) {
    fifo_pipe *pipe = fifo_pipe_create(8, 0);
    ASSERT_NE(pipe, nullptr);
    std::vector<Pending<std::vector<std::byte>>> pops;
    for (int i = 0; i < 3; ++i)
        pops.push_back(start([pipe] { return pop_some(pipe, 8, 1); }));
    EXPECT_TRUE(pops[0].stays_blocked());
    ASSERT_EQ(push_numbered(pipe, 8, 0, 3), 3u);

    std::vector<std::vector<std::byte>> got;
    for (auto &pop : pops) {
        ASSERT_TRUE(pop.finishes()) << "a consumer slept with an element queued";
        got.push_back(pop.get());
    }
    // Which consumer gets which element depends on the scheduling, so only the set of elements is
    // compared.
    std::sort(got.begin(), got.end());
    std::vector<std::vector<std::byte>> expected{numbered(8, 0, 1), numbered(8, 1, 1), numbered(8, 2, 1)};
    // Byte order is not number order: the first bytes of elements 0, 1 and 2 are 0, 131 and 262
    // mod 256 = 6, which sorts them as 0, 2, 1.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    fifo_pipe_free(pipe);
}

TEST(FifoPipeWakeAll, PopOfSeveralWakesEveryWaitingProducer) {
    fifo_pipe *pipe = fifo_pipe_create(8, 4);
    ASSERT_NE(pipe, nullptr);
    // Limit 4 gives 31 usable slots, so the pipe is exactly full and the three pushes below must
    // wait.
    ASSERT_EQ(push_numbered(pipe, 8, 0, 31), 31u);
    std::vector<Pending<std::size_t>> pushes;
    for (std::uint32_t i = 0; i < 3; ++i)
        pushes.push_back(start([pipe, i] { return push_numbered(pipe, 8, 100 + i, 1); }));
    EXPECT_TRUE(pushes[0].stays_blocked());
    // One pop frees three slots, one for each waiting producer. The oldest elements leave first,
    // so none of the late ones is among them.
    EXPECT_EQ(pop_some(pipe, 8, 3), numbered(8, 0, 3));
    for (auto &push : pushes) {
        ASSERT_TRUE(push.finishes()) << "a producer slept with room in the pipe";
        EXPECT_EQ(push.get(), 1u);
    }
    fifo_pipe_free(pipe);
}

TEST(FifoPipePop, PopExactlyGathersSeveralPushes) {
    fifo_pipe *pipe = fifo_pipe_create(8, 0);
    ASSERT_NE(pipe, nullptr);
    fifo_pipe *producer = fifo_pipe_producer_new(pipe);
    // The popping thread writes here through a reference, so the test may read the buffer only
    // after that call has finished.
    std::vector<std::byte> buffer(8 * 10);
    auto pop = start([&] { return fifo_pipe_pop_exactly(pipe, buffer.data(), 10); });

    ASSERT_EQ(push_numbered(producer, 8, 0, 3), 3u);
    ASSERT_EQ(push_numbered(producer, 8, 3, 3), 3u);
    // The first two pushes bring 6 elements; the third brings the missing 4.
    EXPECT_TRUE(pop.stays_blocked()) << "returned with 6 of 10 elements while a producer was left";
    ASSERT_EQ(push_numbered(producer, 8, 6, 4), 4u);
    ASSERT_TRUE(pop.finishes());
    EXPECT_EQ(pop.get(), 10u);
    EXPECT_EQ(buffer, numbered(8, 0, 10));
    fifo_pipe_producer_free(producer);
    fifo_pipe_free(pipe);
}

TEST(FifoPipePop, PopExactlyStopsAtTheEndOfTheStream) {
    fifo_pipe *pipe = fifo_pipe_create(8, 0);
    ASSERT_NE(pipe, nullptr);
    fifo_pipe *consumer = fifo_pipe_consumer_new(pipe);
    ASSERT_EQ(push_numbered(pipe, 8, 0, 4), 4u);
    // With the last producer gone, pop_exactly has to settle for the 4 queued elements instead of
    // waiting for 10.
    fifo_pipe_free(pipe);

    std::vector<std::byte> buffer(8 * 10);
    EXPECT_EQ(fifo_pipe_pop_exactly(consumer, buffer.data(), 10), 4u);
    // Cuts off the part that was never filled before comparing.
    buffer.resize(8 * 4);
    EXPECT_EQ(buffer, numbered(8, 0, 4));
    fifo_pipe_consumer_free(consumer);
}

TEST(FifoPipePop, PopReturnsTheWholeElementsThereAre) {
    constexpr std::size_t kSize = 36;
    fifo_pipe *pipe = fifo_pipe_create(kSize, 0);
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(push_numbered(pipe, kSize, 0, 3), 3u);

    // The filler makes stray writes visible: 3 * 36 = 108 bytes may change, and the 252 behind
    // them must still hold the pattern.
    std::vector<std::byte> buffer(kSize * 10, std::byte{0xa5});
    ASSERT_EQ(fifo_pipe_pop(pipe, buffer.data(), 10), 3u);
    EXPECT_EQ(std::vector<std::byte>(buffer.begin(), buffer.begin() + kSize * 3), numbered(kSize, 0, 3));
    EXPECT_EQ(std::vector<std::byte>(buffer.begin() + kSize * 3, buffer.end()),
              std::vector<std::byte>(kSize * 7, std::byte{0xa5}))
        << "pop wrote past the elements it returned";
    fifo_pipe_free(pipe);
}
