// Schedule records: appends and copies own their periods.
#include "period_builder.h"

#include <libkvr-schedule/model.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ScheduleRecord, InitKeepsTheKey) {
    kvrsch_schedule s;
    // The garbage fill proves that init writes the count, the pointer and the flag itself. The key
    // is set afterwards because init must leave it alone.
    std::memset(&s, 0x5a, sizeof s);
    std::strcpy(s.key, "42");
    EXPECT_EQ(kvrsch_schedule_init(&s), 0);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.period_count, 0);
    EXPECT_EQ(s.periods, nullptr);
    EXPECT_STREQ(s.key, "42");
}

TEST(ScheduleRecord, AppendStoresCopies) {
    kvrsch_schedule s{};
    kvrsch_schedule_init(&s);
    kvrsch_period p = period(KVRSCH_REPEAT_DAY, at(8, 0, 0), at(9, 0, 0));
    for (int i = 0; i < 20; ++i) {
        p.start.minute = i;
        ASSERT_EQ(kvrsch_schedule_append(&s, &p), 0);
    }
    // An entry of the array itself, which moves while it grows.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(kvrsch_schedule_append(&s, &s.periods[i]), 0);
    // Changing the caller's record after the appends shows that the array holds no reference to
    // it.
    p.start.minute = 59;
    ASSERT_EQ(s.period_count, 40);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(s.periods[i].start.minute, i % 20) << i;
    EXPECT_EQ(kvrsch_schedule_free(&s), 0);
    EXPECT_EQ(s.period_count, 0);
    EXPECT_EQ(s.periods, nullptr);
}

TEST(ScheduleRecord, CopyIsDeep) {
    kvrsch_schedule src{};
    kvrsch_schedule_init(&src);
    src.enabled = 1;
    std::memset(src.key, 'k', sizeof src.key); // all 64 bytes, no terminator
    for (int hour = 0; hour < 3; ++hour) {
        kvrsch_period p = period(KVRSCH_REPEAT_DAY, at(hour, 0, 0), at(hour, 30, 0));
        ASSERT_EQ(kvrsch_schedule_append(&src, &p), 0);
    }
    kvrsch_schedule dst{};
    ASSERT_EQ(kvrsch_schedule_copy(&dst, &src), 0);
    EXPECT_NE(dst.periods, src.periods);
    EXPECT_EQ(dst.enabled, 1);
    // Compared by size, since the key has no terminator and a string function would run past it.
    EXPECT_EQ(std::memcmp(dst.key, src.key, sizeof dst.key), 0);
    ASSERT_EQ(dst.period_count, 3);
    EXPECT_EQ(std::memcmp(dst.periods, src.periods, 3 * sizeof(kvrsch_period)), 0);
    // Releasing the source first means that a shared array would no longer be valid when dst is
    // read.
    kvrsch_schedule_free(&src);
    EXPECT_EQ(dst.periods[2].start.hour, 2);

    kvrsch_schedule empty{};
    kvrsch_schedule_init(&empty);
    kvrsch_schedule to{};
    ASSERT_EQ(kvrsch_schedule_copy(&to, &empty), 0);
    EXPECT_EQ(to.period_count, 0);
    EXPECT_EQ(to.periods, nullptr);

    // Copying onto itself must not release the periods before they are read.
    EXPECT_EQ(kvrsch_schedule_copy(&dst, &dst), 0);
    EXPECT_EQ(dst.period_count, 3);
    kvrsch_schedule_free(&dst);
}

} // namespace
