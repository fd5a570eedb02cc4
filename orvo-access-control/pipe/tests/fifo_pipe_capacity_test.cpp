// How the buffer grows and shrinks, seen through the test build's capacity
// query: powers of two, bounded by the maximum, halved when a quarter full,
// never below the initial 32 elements.
#include <pipe/fifo_pipe.h>

#include "pipe_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace pipe_test;

TEST(FifoPipeCapacity, GrowsToFitAndShrinksBackWhileDraining) {
    constexpr std::size_t kSize = 20;
    fifo_pipe *pipe = fifo_pipe_create(kSize, 0);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(fifo_pipe_test_capacity(pipe), 32u);

    const auto elements = numbered(kSize, 0, 100);
    ASSERT_EQ(fifo_pipe_push(pipe, elements.data(), 100), 100u);
    // 100 elements and the free slot.
    EXPECT_EQ(fifo_pipe_test_capacity(pipe), 128u);

    // Capacity after the pop that left this many elements.
    std::map<std::size_t, std::size_t> capacity_when_left;
    std::vector<std::byte> out(kSize);
    for (std::size_t left = 99;; --left) {
        ASSERT_EQ(fifo_pipe_pop(pipe, out.data(), 1), 1u);
        ASSERT_EQ(out, numbered(kSize, static_cast<std::uint32_t>(99 - left), 1));
        capacity_when_left[left] = fifo_pipe_test_capacity(pipe);
        if (left == 0)
            break;
    }
    EXPECT_EQ(capacity_when_left[33], 128u);
    EXPECT_EQ(capacity_when_left[32], 64u); // a quarter of 128
    EXPECT_EQ(capacity_when_left[17], 64u);
    EXPECT_EQ(capacity_when_left[16], 32u); // a quarter of 64
    EXPECT_EQ(capacity_when_left[0], 32u);  // never below the initial buffer
    fifo_pipe_free(pipe);
}

TEST(FifoPipeCapacity, LargeBatchGrowsInOneStepToAPowerOfTwo) {
    constexpr std::size_t kSize = 4;
    fifo_pipe *pipe = fifo_pipe_create(kSize, 0);
    ASSERT_NE(pipe, nullptr);
    const auto first = numbered(kSize, 0, 31);
    ASSERT_EQ(fifo_pipe_push(pipe, first.data(), 31), 31u);
    EXPECT_EQ(fifo_pipe_test_capacity(pipe), 32u) << "31 elements fit the initial buffer";
    const auto more = numbered(kSize, 31, 500);
    ASSERT_EQ(fifo_pipe_push(pipe, more.data(), 500), 500u);
    EXPECT_EQ(fifo_pipe_test_capacity(pipe), 1024u);

    std::vector<std::byte> out(kSize * 531);
    ASSERT_EQ(fifo_pipe_pop(pipe, out.data(), 531), 531u);
    EXPECT_EQ(out, numbered(kSize, 0, 531));
    fifo_pipe_free(pipe);
}
