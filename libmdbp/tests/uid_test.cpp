// Uid generation with an injected clock and device id, and the device id
// of this machine against what the kernel lists.
#include "uid.hpp"

#include <libmdbp/uid.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The generator's callbacks read now and device through this, so a test steers it by assigning to
// the fields. A fixture must therefore stay where it was built.
struct Fixture {
    std::int64_t now = mdbp::kUidEpoch + 1000;
    std::uint32_t device = 0xABCDEF;
    int device_lookups = 0;
    mdbp::UidGenerator generator{[this] { return now; },
                                 [this] {
                                     ++device_lookups;
                                     return device;
                                 }};
};

// The timestamp sits above bit 32, the device id in bits 8 to 31 and the sequence in the low byte:
// timestamp 1000, device 0xABCDEF and sequence 1 make 0x3E8ABCDEF01.
std::int64_t timestamp_of(std::int64_t uid) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(uid) >> 32); }
std::uint32_t device_of(std::int64_t uid) { return (static_cast<std::uint64_t>(uid) >> 8) & 0xFFFFFF; }
int sequence_of(std::int64_t uid) { return static_cast<int>(uid & 0xFF); }

// One second holds 256 sequence values; the two extra uids show the carry.
TEST(UidGenerator, SequenceWrapsIntoTheNextSecond) {
    Fixture f;
    std::vector<std::int64_t> uids;
    for (int i = 0; i < 258; ++i)
        uids.push_back(f.generator.generate());
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(timestamp_of(uids[i]), 1000);
        EXPECT_EQ(sequence_of(uids[i]), i);
        EXPECT_EQ(device_of(uids[i]), 0xABCDEFu);
    }
    // Sequence 256 does not fit in a byte, so the timestamp moves on to 1001 while the clock still
    // says 1000.
    EXPECT_EQ(timestamp_of(uids[256]), 1001);
    EXPECT_EQ(sequence_of(uids[256]), 0);
    // The clock is still in the borrowed second's past.
    EXPECT_EQ(timestamp_of(uids[257]), 1001);
    EXPECT_EQ(sequence_of(uids[257]), 1);
    for (std::size_t i = 1; i < uids.size(); ++i)
        EXPECT_LT(uids[i - 1], uids[i]);
    EXPECT_EQ(uids[0], (std::int64_t{1000} << 32) | (std::int64_t{0xABCDEF} << 8));

    // At 1005 the clock has passed the borrowed second 1001, so it is followed again and the
    // sequence restarts at 0.
    f.now += 5;
    std::int64_t later = f.generator.generate();
    EXPECT_EQ(timestamp_of(later), 1005);
    EXPECT_EQ(sequence_of(later), 0);
}

TEST(UidGenerator, ClockGoingBackKeepsIncreasing) {
    Fixture f;
    std::int64_t first = f.generator.generate();
    // The clock now stands at 900; the generator has to stay on second 1000 and count the sequence
    // up instead.
    f.now -= 100;
    std::int64_t second = f.generator.generate();
    EXPECT_EQ(timestamp_of(second), 1000);
    EXPECT_EQ(sequence_of(second), 1);
    EXPECT_LT(first, second);
}

TEST(UidGenerator, ClockBeforeTheEpochGivesTimestampOne) {
    for (std::int64_t now : {std::int64_t{0}, mdbp::kUidEpoch - 1, std::int64_t{1600000000}}) {
        // Each clock value needs a fresh generator: one that had already given out a uid would go
        // on from it, and the sequence would not be 0.
        Fixture f;
        f.now = now;
        std::int64_t uid = f.generator.generate();
        EXPECT_EQ(timestamp_of(uid), 1) << now;
        EXPECT_EQ(sequence_of(uid), 0);
    }
}

TEST(UidGenerator, DeviceIdIsLookedUpUntilKnown) {
    Fixture f;
    // A device id of 0 counts as not known yet, so the lookup is repeated for the next uid.
    f.device = 0;
    EXPECT_EQ(device_of(f.generator.generate()), 0u);
    EXPECT_EQ(device_of(f.generator.generate()), 0u);
    EXPECT_EQ(f.device_lookups, 2);
    f.device = 0x123456;
    EXPECT_EQ(device_of(f.generator.generate()), 0x123456u);
    f.device = 0x654321;
    EXPECT_EQ(device_of(f.generator.generate()), 0x123456u);
    // Four uids took three lookups: two that gave 0 and one that gave 0x123456, which is kept from
    // then on.
    EXPECT_EQ(f.device_lookups, 3);
}

TEST(UidGenerator, ThreadsNeverShareAUid) {
    Fixture f;
    // Each thread fills its own vector, so the generator is the only thing they contend for. With
    // the clock standing still, 8000 uids spread over timestamps 1000 to 1031.
    std::vector<std::vector<std::int64_t>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto &out : per_thread)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                out.push_back(f.generator.generate());
        });
    for (auto &t : threads)
        t.join();
    std::set<std::int64_t> all;
    for (const auto &out : per_thread) {
        for (std::size_t i = 1; i < out.size(); ++i)
            EXPECT_LT(out[i - 1], out[i]);
        all.insert(out.begin(), out.end());
    }
    // The set drops duplicates, so 4 * 2000 entries remain only if no uid was given out twice.
    EXPECT_EQ(all.size(), 8000u);
}

// The kernel's own listing, in interface index order, read by an
// independent program.
TEST(DeviceId, MatchesTheFirstInterfaceWithAHardwareAddress) {
    // Prints the last three address bytes as one number: an address ending in 12:34:56 gives
    // 0x123456, or 1193046. The else belongs to the for loop and prints 0 when no interface
    // qualifies.
    const char *script = R"(/usr/bin/python3 -c '
import socket
for index, name in sorted(socket.if_nameindex()):
    if name == "lo":
        continue
    try:
        length = int(open("/sys/class/net/%s/addr_len" % name).read())
        address = open("/sys/class/net/%s/address" % name).read().strip()
    except OSError:
        continue
    if length >= 6:
        b = [int(x, 16) for x in address.split(":")]
        print(b[3] << 16 | b[4] << 8 | b[5])
        break
else:
    print(0)
')";
    FILE *pipe = popen(script, "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    // A non-zero status means the script failed, so its output is not compared.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(mdbp::system_device_id(), static_cast<std::uint32_t>(std::stoul(line)));
}

TEST(ProcessGenerator, UidsOfOneProcessIncrease) {
    std::int64_t previous = mdbp_uid_generate();
    // 600 uids are more than two full sequences, so a loop that finishes within a second still has
    // to cross into later timestamps.
    for (int i = 0; i < 600; ++i) {
        std::int64_t next = mdbp_uid_generate();
        ASSERT_LT(previous, next);
        previous = next;
    }
    EXPECT_EQ(device_of(previous), mdbp::system_device_id());
}

} // namespace
