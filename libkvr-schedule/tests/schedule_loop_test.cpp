// The schedule event loop: registry rules, one report per change, and
// schedules that turn on and off in real time.
#include "period_builder.h"

#include <libkvr-schedule/loop.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The whole program runs two hours east of UTC, with no daylight saving,
// so that "local time read as UTC" is UTC + 7200 whatever the machine says.
const bool kZoneSet = [] {
    // In a POSIX zone string the sign is reversed, so -2 means two hours east of UTC. The lambda
    // runs while globals are initialized, before the first test.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    return true;
}();
constexpr int64_t kZoneOffset = 7200;

int64_t local_now() { return static_cast<int64_t>(time(nullptr)) + kZoneOffset; }

// Takes seconds that already include the zone offset, such as local_now() + 2. Hence gmtime_r:
// localtime_r would add the two hours a second time. tm_year counts from 1900 and is corrected,
// while the month stays 0 to 11, as the period expects.
kvrsch_period_time once_at(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm b {};
    gmtime_r(&t, &b);
    return on(b.tm_year + 1900, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
}

// Just the seconds are set, from 0 to 59 with the end included, so the period covers the whole of
// each minute.
const kvrsch_period kAlways = period(KVRSCH_REPEAT_MINUTE, at(-1, -1, 0), at(-1, -1, 59));

// The key is copied as text because the schedule may be released before the test looks at the
// report. The pointer is kept for comparing addresses, not for reading through it.
struct Report {
    const kvrsch_schedule *schedule;
    std::string key;
    uint8_t active;
    int who;
    pthread_t thread;
    int64_t local_time;
};

struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Report> list;

    void add(Report r) {
        std::lock_guard lock(mu);
        list.push_back(std::move(r));
        cv.notify_all();
    }

    // Succeeds with n or more reports, counted since the list was last cleared. A test that needs
    // an exact number must check the snapshot as well, and one that expects silence waits for the
    // deadline to pass.
    bool wait_for_count(size_t n, std::chrono::milliseconds deadline = 4000ms) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, deadline, [&] { return list.size() >= n; });
    }

    std::vector<Report> snapshot() {
        std::lock_guard lock(mu);
        return list;
    }
};

Reports g_reports;

// user data: the index into g_who
int g_who[KVRSCH_MAX_HANDLERS + 1];

// The user pointer must point into g_who, because the subtraction turns it into an index. The key
// length is bounded, since a key may fill its array without a terminator.
void handler(const kvrsch_schedule *s, uint8_t active, void *user) {
    g_reports.add({s, std::string(s->key, strnlen(s->key, sizeof s->key)), active, static_cast<int>(static_cast<int *>(user) - g_who),
                   pthread_self(), local_now()});
}

// Behaves like handler but has another address, which is what makes it a different registration.
void other_handler(const kvrsch_schedule *s, uint8_t active, void *user) { handler(s, active, user); }

struct OwnedSchedule {
    explicit OwnedSchedule(const char *key, std::initializer_list<kvrsch_period> periods, int enabled = 1) {
        std::memset(&s, 0, sizeof s);
        kvrsch_schedule_init(&s);
        // Copies at most size - 1 bytes into zeroed memory, so the key stays terminated even when
        // the text is too long.
        std::strncpy(s.key, key, sizeof s.key - 1);
        s.enabled = enabled;
        for (const kvrsch_period &p : periods)
            EXPECT_EQ(kvrsch_schedule_append(&s, &p), 0);
    }
    // A copy would hold the same periods pointer and both destructors would free it.
    OwnedSchedule(const OwnedSchedule &) = delete;
    OwnedSchedule &operator=(const OwnedSchedule &) = delete;
    ~OwnedSchedule() { kvrsch_schedule_free(&s); }
    kvrsch_schedule s;
};

class ScheduleLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kZoneSet);
        {
            // The lock is needed even between tests, because stopping the loop does not wait for
            // handlers that are still running.
            std::lock_guard lock(g_reports.mu);
            g_reports.list.clear();
        }
        ASSERT_EQ(kvrsch_schedule_loop_start(), 0);
    }
    void TearDown() override { EXPECT_EQ(kvrsch_schedule_loop_stop(), 0); }

    // Schedules registered by pointer must outlive the loop, which reads them
    // until it stops in TearDown; the fixture frees them after that.
    OwnedSchedule &own(const char *key, std::initializer_list<kvrsch_period> periods, int enabled = 1) {
        // Each schedule lives in its own allocation, so the address given to the loop stays the
        // same when the vector grows.
        owned_.push_back(std::make_unique<OwnedSchedule>(key, periods, enabled));
        return *owned_.back();
    }

    static void set_enabled(kvrsch_schedule &s, int enabled) {
        // The loop reads registered schedules from another thread, so a change to one has to be
        // made under the schedule lock.
        kvrsch_schedule_lock();
        s.enabled = enabled;
        kvrsch_schedule_unlock();
    }

private:
    std::vector<std::unique_ptr<OwnedSchedule>> owned_;
};

TEST_F(ScheduleLoop, RegistryRefusesANinthHandlerAndKeepsPairsOnce) {
    OwnedSchedule &sch = own("1", {kAlways});
    for (int i = 0; i < KVRSCH_MAX_HANDLERS; ++i)
        ASSERT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[i]), 0) << i;
    // A known pair is accepted even though all eight places are taken, so the search for
    // duplicates comes before the capacity limit.
    EXPECT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[0]), 0) << "same pair again";
    // Index 8 is the spare element of g_who, a ninth distinct pointer. Code 50 means that the
    // schedule has no place left.
    EXPECT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[8]), 50);
    EXPECT_EQ(kvrsch_schedule_register_handler(&sch.s, other_handler, &g_who[0]), 50) << "another handler is another pair";

    // Another schedule has its own eight.
    OwnedSchedule &second = own("2", {kAlways});
    EXPECT_EQ(kvrsch_schedule_register_handler(&second.s, handler, &g_who[8]), 0);

    EXPECT_EQ(kvrsch_schedule_unregister_handler(), 2);
    EXPECT_EQ(kvrsch_schedule_register_handler(&sch.s, nullptr, nullptr), 2);

    // Repetition 9 cannot be evaluated, so both ways of registering refuse the schedule with the
    // same code.
    OwnedSchedule &broken = own("3", {period(9, at(0, 0, 0), at(1, 0, 0))});
    EXPECT_EQ(kvrsch_schedule_register_handler(&broken.s, handler, &g_who[0]), 43) << "activity error";
    EXPECT_EQ(kvrsch_schedule_register_handler_cpy(&broken.s, handler, &g_who[0]), 43);
}

TEST_F(ScheduleLoop, NoReportAtRegistrationOneAtEachChange) {
    OwnedSchedule &sch = own("7", {kAlways});
    for (int i = 0; i < KVRSCH_MAX_HANDLERS; ++i)
        ASSERT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[i]), 0);
    // Registers an existing pair again. If it were stored twice, the change below would give nine
    // reports instead of eight.
    ASSERT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[3]), 0);
    EXPECT_FALSE(g_reports.wait_for_count(1, 1500ms)) << "active at registration is the starting state";

    set_enabled(sch.s, 0);
    ASSERT_TRUE(g_reports.wait_for_count(8));
    // The wait above ends at the eighth report. This pause leaves time for another pass of the
    // loop, so that a repeated report would show up in the count.
    std::this_thread::sleep_for(1300ms);
    std::vector<Report> off = g_reports.snapshot();
    ASSERT_EQ(off.size(), 8u) << "one report per handler, once";
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(off[i].who, i) << "registration order";
        EXPECT_EQ(off[i].active, 0);
        EXPECT_EQ(off[i].schedule, &sch.s);
        EXPECT_FALSE(pthread_equal(off[i].thread, pthread_self()));
    }

    set_enabled(sch.s, 1);
    // The list still holds the eight reports of switching off, so 16 stands for eight more and the
    // new ones start at index 8.
    ASSERT_TRUE(g_reports.wait_for_count(16));
    std::vector<Report> on = g_reports.snapshot();
    for (size_t i = 8; i < on.size(); ++i)
        EXPECT_EQ(on[i].active, 1);
}

TEST_F(ScheduleLoop, StartEmptiesTheRegistryAndLockIsIdleWhenStopped) {
    OwnedSchedule &sch = own("9", {kAlways});
    ASSERT_EQ(kvrsch_schedule_register_handler(&sch.s, handler, &g_who[0]), 0);
    ASSERT_EQ(kvrsch_schedule_loop_stop(), 0);
    EXPECT_EQ(kvrsch_schedule_loop_stop(), 0) << "stopping a stopped loop";
    // No effect while stopped: a second lock would otherwise never return.
    EXPECT_EQ(kvrsch_schedule_lock(), 0);
    EXPECT_EQ(kvrsch_schedule_lock(), 0);
    EXPECT_EQ(kvrsch_schedule_unlock(), 0);
    ASSERT_EQ(kvrsch_schedule_loop_start(), 0);

    // This change would be reported if the handler were still registered, so silence shows that
    // the new loop began empty.
    set_enabled(sch.s, 0);
    EXPECT_FALSE(g_reports.wait_for_count(1, 1500ms)) << "registrations end with the loop";
}

// A window of local seconds [now + 2, now + 3] through copies that the
// caller releases at once; two schedules with the same key are one entry.
TEST_F(ScheduleLoop, CopiedScheduleTurnsOnAndOffInRealTime) {
    // Two seconds ahead, so that the schedule is still inactive at registration and turning on
    // counts as a change.
    const int64_t start = local_now() + 2;
    const int64_t stop = start + 1;
    {
        OwnedSchedule first("17", {period(KVRSCH_REPEAT_ONCE, once_at(start), once_at(stop))});
        // Has no periods, so as an entry of its own it would never turn on. Handler 1 gets reports
        // just because the key matches the first schedule, whose periods are used.
        OwnedSchedule same_key("17", {});
        // The text "17" and its terminator take bytes 0 to 2. Filling from byte 3 makes the arrays
        // differ, so the keys match only if the comparison stops at the terminator.
        std::memset(same_key.s.key + 3, 'x', sizeof same_key.s.key - 3); // bytes past the text
        ASSERT_EQ(kvrsch_schedule_register_handler_cpy(&first.s, handler, &g_who[0]), 0);
        ASSERT_EQ(kvrsch_schedule_register_handler_cpy(&same_key.s, handler, &g_who[1]), 0);
        // Spoils the caller's periods before they are freed, so the loop can work only from its
        // own copy.
        std::memset(first.s.periods, 0xff, sizeof(kvrsch_period));
    }
    ASSERT_TRUE(g_reports.wait_for_count(2, 5000ms));
    ASSERT_TRUE(g_reports.wait_for_count(4, 5000ms));
    std::vector<Report> r = g_reports.snapshot();
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].who, i % 2);
        EXPECT_EQ(r[i].active, i < 2 ? 1 : 0);
        EXPECT_EQ(r[i].key, "17");
    }
    EXPECT_GE(r[0].local_time, start);
    EXPECT_LE(r[0].local_time, start + 2) << "within about a second";
    // The stop second still belongs to the window. With start 100 and stop 101, turning on is
    // accepted from 100 to 102 and turning off from 102 to 104.
    EXPECT_GT(r[2].local_time, stop);
    EXPECT_LE(r[2].local_time, stop + 3);
}

struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool go_on = false;
    std::string key_after_stop;
    int32_t periods_after_stop = -1;
    bool done = false;
};

Held g_held;

// Parks the handler until the test has stopped the loop, then reads the schedule. The wait gives
// up the mutex, so the test can set go_on, and ends after five seconds so that a failed test
// cannot block forever.
void holding_handler(const kvrsch_schedule *s, uint8_t active, void *) {
    if (!active)
        return;
    std::unique_lock lock(g_held.mu);
    g_held.entered = true;
    g_held.cv.notify_all();
    g_held.cv.wait_for(lock, 5s, [] { return g_held.go_on; });
    g_held.key_after_stop.assign(s->key, strnlen(s->key, sizeof s->key));
    g_held.periods_after_stop = s->period_count > 0 ? s->periods[0].repetition : -1;
    g_held.done = true;
    g_held.cv.notify_all();
}

TEST_F(ScheduleLoop, CopyOutlivesTheLoopForAHandlerStillRunning) {
    // The window stays open for a minute, so the schedule does not turn off while the handler is
    // parked.
    const int64_t start = local_now() + 2;
    {
        OwnedSchedule sch("23", {period(KVRSCH_REPEAT_ONCE, once_at(start), once_at(start + 60))});
        ASSERT_EQ(kvrsch_schedule_register_handler_cpy(&sch.s, holding_handler, nullptr), 0);
    }
    {
        std::unique_lock lock(g_held.mu);
        ASSERT_TRUE(g_held.cv.wait_for(lock, 5s, [] { return g_held.entered; }));
    }
    // go_on is set after this returns, so the handler's reads come after the loop has ended and
    // depend on the copy still being alive.
    EXPECT_EQ(kvrsch_schedule_loop_stop(), 0) << "does not wait for handlers";
    {
        std::unique_lock lock(g_held.mu);
        g_held.go_on = true;
        g_held.cv.notify_all();
        // The handler sets done after its results and writes nothing later, so the checks below
        // can read them without the lock.
        ASSERT_TRUE(g_held.cv.wait_for(lock, 5s, [] { return g_held.done; }));
    }
    EXPECT_EQ(g_held.key_after_stop, "23");
    EXPECT_EQ(g_held.periods_after_stop, KVRSCH_REPEAT_ONCE);
    ASSERT_EQ(kvrsch_schedule_loop_start(), 0);
}

} // namespace
