// Decisions of the member links: who connects, ping ids, reconnect delays,
// acknowledgement attempts and the write queue bound.
#include "mesh/mesh_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a link call the same function with the names swapped, and only a true answer makes
// an end connect. The order has to be strict, or two modules could both open a connection to each
// other.
TEST(MeshRules, OnlyTheHostNameSortingFirstInitiates) {
    // The two names differ only in their 64th character, one past the part that is compared, so
    // they count as equal.
    const std::string long_a = std::string(63, 'm') + "a";
    const std::string long_b = std::string(63, 'm') + "b";
    // Plain byte values decide: 'M' is 0x4D and sorts before 'm' at 0x6D, and 'z' at 0x7A sorts
    // before 0xC3. With signed characters 0xC3 would be negative and the order would flip.
    struct Case {
        std::string own, other;
        bool initiates;
    } cases[] = {
        {"mod-a", "mod-b", true},
        {"mod-b", "mod-a", false},
        {"mod-a", "mod-ab", true}, // a prefix sorts first
        {"Mod-b", "mod-a", true},  // bytes, not letters
        {"mod-z", "mod-\xc3\xa4", true}, // bytes are unsigned
        {"mod-a", "mod-a", false},
        {long_a, long_b, false}, // equal within the 63 characters compared
        {long_b, long_a, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mesh_is_initiator(c.own, c.other), c.initiates) << c.own << " / " << c.other;
        // Only a true answer is checked in reverse, because names that are equal as far as they
        // are compared give false on both sides.
        if (c.own != c.other && c.initiates) {
            EXPECT_FALSE(mesh_is_initiator(c.other, c.own)) << "both would connect: " << c.own;
        }
    }
}

TEST(MeshRules, BackoffDoublesUpToTheCapAndResets) {
    MeshBackoff backoff;
    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) {
        // The delay is read before the failure is reported, so the first entry is the delay
        // without failures, and the fifth, after four doublings, is the cap of 16000.
        delays.push_back(static_cast<long>(backoff.delay().count()));
        backoff.failed();
    }
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000}));
    backoff.reset();
    EXPECT_EQ(backoff.delay(), 1000ms);
}

TEST(MeshRules, PingIdsWrapAndOnlyTheLastPingCounts) {
    MeshPinger pinger;
    const Clock::time_point start{};
    // 99 is a marker: the refused answers up to the first match must leave the output alone.
    uint64_t round_trip = 99;
    EXPECT_FALSE(pinger.answered(0, start, round_trip)) << "answer without a ping";
    uint8_t id = 0;
    for (int i = 0; i < 256; ++i)
        id = pinger.next(start);
    EXPECT_EQ(id, 0) << "256 pings wrap back to 0";
    // This makes id 1 the outstanding ping, so the answer with id 0 below belongs to the ping
    // before it.
    EXPECT_EQ(pinger.next(start), 1);
    EXPECT_FALSE(pinger.answered(0, start + 5ms, round_trip)) << "an old id is packet loss";
    EXPECT_EQ(round_trip, 99u);
    EXPECT_TRUE(pinger.answered(1, start + 37ms, round_trip));
    EXPECT_EQ(round_trip, 37u);
    // The first match uses up the ping, so the same id 3 ms later is refused and 37 is not
    // overwritten by 40.
    EXPECT_FALSE(pinger.answered(1, start + 40ms, round_trip)) << "a repeated answer is not a new measurement";
    EXPECT_EQ(round_trip, 37u);
}

TEST(MeshRules, AcknowledgementAttempts) {
    using Next = MeshAttempts::Next;
    struct Case {
        const char *what;
        std::vector<std::pair<uint8_t, std::string>> answers; // nullopt-free: status and name
        Next last;
        int made;
    } cases[] = {
        {"first answer good", {{0, "mod-c"}}, Next::done, 1},
        {"retry then good", {{3, "mod-c"}, {0, "mod-c"}}, Next::done, 2},
        {"other host name counts as failure", {{0, "mod-x"}, {0, "mod-c"}}, Next::done, 2},
        {"three failures", {{3, "mod-c"}, {3, "mod-c"}, {3, "mod-c"}}, Next::failed, 3},
        {"no memory twice then refused", {{255, "mod-c"}, {255, "mod-c"}, {1, "mod-c"}}, Next::failed, 3},
    };
    for (const Case &c : cases) {
        MeshAttempts attempts("mod-c");
        // Starting at retry lets the first round pass the check in the loop. Later rounds need
        // retry from the previous answer, so a row with answers after its final result fails.
        Next next = Next::retry;
        for (const auto &[status, name] : c.answers) {
            ASSERT_EQ(next, Next::retry) << c.what;
            ASSERT_TRUE(attempts.start()) << c.what;
            next = attempts.acknowledged(status, name);
        }
        EXPECT_EQ(next, c.last) << c.what;
        EXPECT_EQ(attempts.made(), c.made) << c.what;
    }

    // Acknowledgements that never come use up the same attempts as bad ones: retry until the last,
    // then failed.
    MeshAttempts lost("mod-c");
    for (int i = 1; i <= kMeshAttempts; ++i) {
        ASSERT_TRUE(lost.start());
        EXPECT_EQ(lost.lost(), i < kMeshAttempts ? Next::retry : Next::failed) << i;
    }
    EXPECT_FALSE(lost.start()) << "no fourth attempt";
    EXPECT_EQ(lost.made(), kMeshAttempts);
}

TEST(MeshRules, WriteQueueBound) {
    const size_t max = kMeshWriteQueueMax;
    const size_t huge = std::numeric_limits<size_t>::max();
    // The bound is inclusive: max - 5 queued plus 5 gives exactly max and is accepted, one more is
    // not. In size_t, 1 + huge wraps to 0, so a check that simply adds the two would let that row
    // through.
    struct Case {
        size_t queued, packet;
        bool accepted;
    } cases[] = {
        {0, 5, true},
        {0, max + 1, true}, // an empty queue takes any single packet
        {max - 5, 5, true},
        {max - 5, 6, false},
        {max, 1, false},
        {max + 10, 1, false},
        {1, huge, false}, // no wrap-around in the sum
        {huge, 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mesh_queue_accepts(c.queued, c.packet), c.accepted) << c.queued << " + " << c.packet;
}

} // namespace
