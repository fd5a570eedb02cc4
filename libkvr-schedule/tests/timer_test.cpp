// Timers on the timer thread, driven from the test thread, from other
// threads and from their own callbacks.
#include <libkvr-schedule/timer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every callback of one timer, with the thread it ran on.
struct Calls {
    struct Call {
        int phase;
        pthread_t thread;
        Clock::time_point at;
    };

    // Has the timer callback signature and takes the Calls object as user data, so that object
    // must outlive the timer. It can run on several threads at once, hence the lock.
    static void record(int phase, void *self) {
        auto *c = static_cast<Calls *>(self);
        std::lock_guard lock(c->mu);
        c->calls.push_back({phase, pthread_self(), Clock::now()});
        c->cv.notify_all();
    }

    size_t count(int phase) {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (const Call &c : calls)
            n += c.phase == phase;
        return n;
    }

    // The n-th (from 1) call of that phase, waiting for it up to the deadline.
    bool wait(int phase, size_t n, Call *out = nullptr, std::chrono::milliseconds deadline = 3000ms) {
        // The predicate scans the list from the start, so a call made before the wait also counts.
        // With phases 1, 0, 0 recorded, asking for the second phase 0 finds the third entry. It is
        // copied under the lock, because a later push may move the list.
        std::unique_lock lock(mu);
        bool ok = cv.wait_for(lock, deadline, [&] {
            size_t seen = 0;
            for (const Call &c : calls)
                if (c.phase == phase && ++seen == n) {
                    if (out != nullptr)
                        *out = c;
                    return true;
                }
            return false;
        });
        return ok;
    }

    // The list must not be empty, so callers first check that a call was recorded.
    Call last() {
        std::lock_guard lock(mu);
        return calls.back();
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
};

bool on_this_thread(const Calls::Call &c) { return pthread_equal(c.thread, pthread_self()) != 0; }
// Compares with the thread stored by the running loop, so it has meaning only between start and
// stop.
bool on_timer_thread(const Calls::Call &c) { return pthread_equal(c.thread, _timer_wd.thread) != 0; }

class Timers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(timer_loop_start()); }
    // Also runs after tests that have stopped the loop themselves, so a second stop must do no
    // harm.
    void TearDown() override { timer_loop_stop(); }
};

TEST_F(Timers, InitNeedsACallbackAndCopiesTheName) {
    kvrsch_timer t{};
    EXPECT_FALSE(timer_init(&t, "x", 10, nullptr, nullptr));

    Calls calls;
    char name[] = "rltmr";
    ASSERT_TRUE(timer_init(&t, name, 1000, Calls::record, &calls));
    // Overwrites the caller's buffer, so a timer that kept the pointer would now show "other".
    std::strcpy(name, "other");
    EXPECT_STREQ(t.name, "rltmr");
    EXPECT_EQ(t.timeout, 1000u);
    EXPECT_NE(t.handle, nullptr);
    EXPECT_FALSE(timer_is_running(&t));
    EXPECT_EQ(calls.count(1), 0u) << "init does not start the timer";
    EXPECT_TRUE(timer_remove(&t));
    EXPECT_EQ(t.name, nullptr);
    EXPECT_EQ(t.handle, nullptr);

    // The record can be used again after removal. A null name falls back to "timer".
    ASSERT_TRUE(timer_init(&t, nullptr, 5, Calls::record, &calls));
    EXPECT_STREQ(t.name, "timer");
    timer_free(&t);
    EXPECT_EQ(t.name, nullptr);
    EXPECT_EQ(t.callback, nullptr);
}

TEST_F(Timers, OneShotRunsPhaseOneHereAndPhaseZeroOnTheTimerThread) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "otimer", 60, Calls::record, &calls));
    // Taken before the start, so the measured time cannot come out shorter than the real delay.
    // The 5 ms below the timeout of 60 allow for clock rounding.
    auto started = Clock::now();
    ASSERT_TRUE(timer_start(&t));
    ASSERT_EQ(calls.count(1), 1u) << "phase 1 is called before timer_start returns";
    EXPECT_TRUE(on_this_thread(calls.last()));
    EXPECT_TRUE(timer_is_running(&t));

    Calls::Call expired{};
    ASSERT_TRUE(calls.wait(0, 1, &expired));
    EXPECT_TRUE(on_timer_thread(expired));
    EXPECT_FALSE(on_this_thread(expired));
    EXPECT_GE(expired.at - started, 55ms);
    EXPECT_FALSE(timer_is_running(&t));
    // A timer that is not running reports its whole timeout, not 0.
    EXPECT_EQ(timer_time_left(&t), 60u);
    // More than two further timeouts of 60 ms, enough for a repeating timer to give itself away.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.count(0), 1u) << "one-shot";
    EXPECT_TRUE(timer_remove(&t));
}

TEST_F(Timers, TimeLeft) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "rbtmr", 5000, Calls::record, &calls));
    EXPECT_EQ(timer_time_left(&t), 5000u) << "never started";
    ASSERT_TRUE(timer_start(&t));
    uint64_t left = timer_time_left(&t);
    EXPECT_LE(left, 5000u);
    EXPECT_GT(left, 4000u);
    ASSERT_TRUE(timer_stop(&t));
    EXPECT_FALSE(timer_is_running(&t));
    EXPECT_EQ(timer_time_left(&t), 5000u) << "stopped";
    EXPECT_EQ(calls.count(0), 0u);
    EXPECT_TRUE(timer_remove(&t));
}

TEST_F(Timers, StartingARunningTimerRestartsIt) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "restart", 300, Calls::record, &calls));
    ASSERT_TRUE(timer_start(&t));
    std::this_thread::sleep_for(150ms);
    auto restarted = Clock::now();
    // The first deadline would fall 150 ms after this call. An expiry at least 290 ms later shows
    // that the restart replaced it, and the pause further down shows that it does not fire as
    // well.
    ASSERT_TRUE(timer_start(&t));
    EXPECT_EQ(calls.count(1), 2u);
    Calls::Call expired{};
    ASSERT_TRUE(calls.wait(0, 1, &expired));
    EXPECT_GE(expired.at - restarted, 290ms) << "counted from the restart";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.count(0), 1u);
    EXPECT_TRUE(timer_remove(&t));
}

TEST_F(Timers, UpdateTimeBranches) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "update", 10000, Calls::record, &calls));

    // Stopped: nothing happens and the stored timeout stays.
    EXPECT_TRUE(timer_update_time(&t, 20000));
    EXPECT_EQ(t.timeout, 10000u);
    EXPECT_EQ(timer_time_left(&t), 10000u);
    EXPECT_FALSE(timer_is_running(&t));
    EXPECT_EQ(calls.count(0) + calls.count(1), 0u);

    ASSERT_TRUE(timer_start(&t));
    ASSERT_EQ(calls.count(1), 1u);

    // Same timeout: nothing happens.
    EXPECT_TRUE(timer_update_time(&t, 10000));
    EXPECT_EQ(calls.count(1), 1u);
    EXPECT_TRUE(timer_is_running(&t));

    // Longer: restarted with the whole new timeout, phase 1 here.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(timer_update_time(&t, 20000));
    ASSERT_EQ(calls.count(1), 2u);
    EXPECT_TRUE(on_this_thread(calls.last()));
    EXPECT_EQ(t.timeout, 20000u);
    EXPECT_TRUE(timer_is_running(&t));
    // A value near 20000 shows that the new timeout counts in full, since the old one of 10000
    // could not give it.
    EXPECT_GT(timer_time_left(&t), 19900u);

    // Shorter: expires at once, here, and stays stopped.
    EXPECT_TRUE(timer_update_time(&t, 100));
    ASSERT_EQ(calls.count(0), 1u) << "phase 0 before timer_update_time returns";
    EXPECT_TRUE(on_this_thread(calls.last()));
    EXPECT_FALSE(timer_is_running(&t));
    // The shorter timeout was stored too: the stopped timer reports 100, not 20000.
    EXPECT_EQ(timer_time_left(&t), 100u);
    // Three times the new timeout, so an expiry left armed on the timer thread would be counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.count(0), 1u) << "no later expiry from the timer thread";
    EXPECT_TRUE(timer_remove(&t));
}

TEST_F(Timers, LongerTimeoutKeepsARepeatingTimerRepeating) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "pulse", 50, Calls::record, &calls));
    ASSERT_TRUE(timer_repeat_start(&t, 50));
    ASSERT_TRUE(calls.wait(0, 1));
    EXPECT_TRUE(timer_update_time(&t, 80));
    // A restart that lost the repetition would expire once more and stop, so the fourth expiry is
    // out of its reach.
    ASSERT_TRUE(calls.wait(0, 4));
    EXPECT_TRUE(timer_is_running(&t));
    EXPECT_TRUE(timer_remove(&t));
}

TEST_F(Timers, RepeatStartUsesTheFirstDelayThenTheTimeout) {
    Calls calls;
    kvrsch_timer t{};
    ASSERT_TRUE(timer_init(&t, "repeat", 400, Calls::record, &calls));
    auto started = Clock::now();
    // The first expiry is due after 20 ms and the later ones 400 ms apart, at about 20, 420 and
    // 820 ms. The limit of 300 ms below rules out a first delay of 400.
    ASSERT_TRUE(timer_repeat_start(&t, 20));
    EXPECT_EQ(calls.count(1), 1u);
    Calls::Call first{};
    Calls::Call second{};
    Calls::Call third{};
    ASSERT_TRUE(calls.wait(0, 1, &first));
    ASSERT_TRUE(calls.wait(0, 2, &second));
    ASSERT_TRUE(calls.wait(0, 3, &third));
    EXPECT_LT(first.at - started, 300ms);
    EXPECT_GE(second.at - first.at, 390ms);
    EXPECT_GE(third.at - second.at, 390ms);
    EXPECT_TRUE(on_timer_thread(third));
    ASSERT_TRUE(timer_stop(&t));
    // Counted after the stop, so an expiry that was just finishing is included. The pause is
    // longer than the timeout of 400 ms, so a timer still repeating would raise the count.
    size_t expiries = calls.count(0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.count(0), expiries);
    EXPECT_TRUE(timer_remove(&t));
}

// Restarts itself from its own expiry: the calls run on the timer thread
// directly instead of waiting for it.
struct SelfRestart {
    kvrsch_timer timer{};
    Calls calls;
    std::atomic<int> restarts{0};
    std::atomic<bool> failed{false};

    static void on_call(int phase, void *self) {
        auto *s = static_cast<SelfRestart *>(self);
        Calls::record(phase, &s->calls);
        // Phase 1 ends here, because timer_start calls back into this function before it returns.
        // The limit of five restarts gives six expiries in all, the number the test waits for.
        if (phase != 0 || s->restarts >= 5)
            return;
        ++s->restarts;
        // During its own expiry a one-shot timer already counts as stopped and reports its full
        // timeout, so it can be started again from here. If one of the three conditions fails, the
        // test sees it in failed.
        if (!timer_is_running(&s->timer) && timer_time_left(&s->timer) == 10 && timer_start(&s->timer))
            return;
        s->failed = true;
    }
};

TEST_F(Timers, CallbackRestartsItsOwnTimer) {
    auto s = std::make_unique<SelfRestart>();
    ASSERT_TRUE(timer_init(&s->timer, "self", 10, SelfRestart::on_call, s.get()));
    ASSERT_TRUE(timer_start(&s->timer));
    ASSERT_TRUE(s->calls.wait(0, 6));
    EXPECT_FALSE(s->failed);
    Calls::Call restart{};
    // The first phase 1 came from the test thread's own start. The second belongs to the first
    // restart, made inside an expiry.
    ASSERT_TRUE(s->calls.wait(1, 2, &restart));
    EXPECT_TRUE(on_timer_thread(restart)) << "phase 1 of a restart from the callback";
    EXPECT_TRUE(timer_remove(&s->timer));
}

TEST_F(Timers, ManyThreadsShareTheTimerThread) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    Calls shared_calls;
    kvrsch_timer shared{};
    // All threads restart this timer while it keeps expiring after 1 ms, so starts and expiries
    // overlap on one record.
    ASSERT_TRUE(timer_init(&shared, "shared", 1, Calls::record, &shared_calls));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // The timer and its call record live on the thread's stack, so the timer has to be
            // removed before the lambda ends.
            Calls calls;
            kvrsch_timer own{};
            if (!timer_init(&own, "own", 5000, Calls::record, &calls)) {
                ++failures;
                return;
            }
            // The first update is longer (a restart), the later ones equal (no change).
            for (int r = 0; r < kRounds; ++r) {
                // The bound is 6000 because the update stores its value: the timer starts with
                // 5000 in the first round and with 6000 in the later ones.
                bool ok = timer_start(&own) && timer_is_running(&own) && timer_time_left(&own) <= 6000 &&
                          timer_update_time(&own, 6000) && timer_is_running(&own) && timer_stop(&own) &&
                          !timer_is_running(&own) && timer_start(&shared);
                if (!ok)
                    ++failures;
            }
            // Shorter: expires here at once.
            if (!timer_start(&own) || !timer_update_time(&own, 1) || calls.count(0) != 1)
                ++failures;
            if (!timer_remove(&own))
                ++failures;
        });
    }
    // The threads use the shared timer and the failure count by reference, so they must end before
    // either is read or removed.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(shared_calls.wait(0, 1)) << "the shared timer expires after the last restart";
    EXPECT_TRUE(timer_remove(&shared));
}

// Blocks the timer thread inside an expiry until released.
struct Blocker {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;

    static void on_call(int phase, void *self) {
        if (phase != 0)
            return;
        auto *b = static_cast<Blocker *>(self);
        std::unique_lock lock(b->mu);
        b->entered = true;
        b->cv.notify_all();
        // Waiting gives up the mutex, so the test can set released. The limit of ten seconds lets
        // the timer thread go on even if the test ends early.
        b->cv.wait_for(lock, 10s, [&] { return b->released; });
    }
};

TEST_F(Timers, CallersGiveUpOnABlockedTimerThread) {
    Blocker blocker;
    kvrsch_timer blocking{};
    Calls calls;
    kvrsch_timer other{};
    ASSERT_TRUE(timer_init(&blocking, "blocking", 1, Blocker::on_call, &blocker));
    ASSERT_TRUE(timer_init(&other, "other", 1000, Calls::record, &calls));
    ASSERT_TRUE(timer_start(&blocking));
    {
        std::unique_lock lock(blocker.mu);
        // The blocking callback must have been entered first, or the start below could still be
        // served by a free timer thread.
        ASSERT_TRUE(blocker.cv.wait_for(lock, 3s, [&] { return blocker.entered; }));
    }
    auto asked = Clock::now();
    // The start needs the timer thread, which is held in the callback. The caller gives up after a
    // limited wait and returns false, here between 1.5 and 5 seconds.
    EXPECT_FALSE(timer_start(&other));
    auto waited = Clock::now() - asked;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(calls.count(1), 0u) << "no phase 1 for a start that did not happen";
    {
        std::lock_guard lock(blocker.mu);
        blocker.released = true;
    }
    blocker.cv.notify_all();
    EXPECT_TRUE(timer_start(&other));
    // One phase 1 in total, so the start that was given up adds no call of its own once the thread
    // is free again.
    EXPECT_EQ(calls.count(1), 1u);
    EXPECT_TRUE(timer_remove(&other));
    EXPECT_TRUE(timer_remove(&blocking));
}

// Has static storage and so begins zeroed, like the braced timers in the tests.
kvrsch_timer g_static_timer;

TEST_F(Timers, LoopStopReleasesOnlyWhatTheServiceMade) {
    Calls calls;
    kvrsch_timer on_stack{};
    auto on_heap = std::make_unique<kvrsch_timer>();
    ASSERT_TRUE(timer_init(&g_static_timer, "static", 60000, Calls::record, &calls));
    ASSERT_TRUE(timer_init(&on_stack, "stack", 60000, Calls::record, &calls));
    ASSERT_TRUE(timer_init(on_heap.get(), "heap", 30000, Calls::record, &calls));
    ASSERT_TRUE(timer_start(&g_static_timer));
    // The first delay of 100000 is longer than the timeout of 30000. After the stop the time left
    // must be 30000, so the pending delay is forgotten.
    ASSERT_TRUE(timer_repeat_start(on_heap.get(), 100000));

    // Stops the loop with two timers running and one that was never started. The handles are
    // released, while the records keep their name, callback and timeout until the caller removes
    // them.
    timer_loop_stop();
    EXPECT_EQ(_timer_wd.loop, nullptr);
    for (kvrsch_timer *t : {&g_static_timer, &on_stack, on_heap.get()}) {
        EXPECT_EQ(t->handle, nullptr) << "the handle went with the loop";
        ASSERT_NE(t->name, nullptr) << "the record is the caller's";
        EXPECT_EQ(t->callback, Calls::record);
        EXPECT_FALSE(timer_is_running(t)) << t->name;
        EXPECT_EQ(timer_time_left(t), t->timeout) << t->name;
        EXPECT_FALSE(timer_start(t)) << t->name;
    }
    // Stopping drops pending timers without calling phase 0 for them.
    EXPECT_EQ(calls.count(0), 0u);
    // Removal works without a loop and still releases the name, so timers may be cleaned up after
    // the stop.
    EXPECT_TRUE(timer_remove(&g_static_timer));
    EXPECT_EQ(g_static_timer.name, nullptr);
    EXPECT_TRUE(timer_remove(&on_stack));
    timer_free(on_heap.get());
    EXPECT_EQ(on_heap->name, nullptr);

    kvrsch_timer t{};
    EXPECT_FALSE(timer_init(&t, "no loop", 10, Calls::record, &calls));
    EXPECT_EQ(t.name, nullptr) << "a failed init leaves nothing behind";

    // A loop started again serves new timers.
    ASSERT_TRUE(timer_loop_start());
    ASSERT_TRUE(timer_init(&t, "again", 10, Calls::record, &calls));
    ASSERT_TRUE(timer_start(&t));
    EXPECT_TRUE(calls.wait(0, 1));
    EXPECT_TRUE(timer_remove(&t));
}

// Standard output of the block, as written to a file.
template <typename F> std::string stdout_of(F body) {
    // Writes out text buffered earlier, which would otherwise end up in the captured file.
    std::fflush(stdout);
    char path[] = "/tmp/kvr-timer-stdout-XXXXXX";
    // Replaces the X characters in path with a unique name, which is why path is a writable array.
    int fd = mkstemp(path);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    // Must come before the old descriptor is restored, or the body's last lines would go to the
    // real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST_F(Timers, DebugLines) {
    kvrsch_timer t{};
    std::string quiet = stdout_of([&] {
        // Runs the same two situations that print a line each when debugging is on, so the empty
        // result comes from the switch.
        timer_debug_enable(false);
        EXPECT_TRUE(timer_loop_start());
        EXPECT_FALSE(timer_init(&t, "x", 1, nullptr, nullptr));
    });
    EXPECT_EQ(quiet, "");

    std::string out = stdout_of([&] {
        timer_debug_enable(true);
        EXPECT_TRUE(timer_loop_start()) << "already running is success";
        EXPECT_FALSE(timer_init(&t, "x", 1, nullptr, nullptr));
        // The stop line has to be written before this returns, because the capture ends right
        // after the body.
        timer_loop_stop();
        // The setting outlives the loop, so it is turned off before TearDown and later tests.
        timer_debug_enable(false);
    });
    const std::string prefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[DEBUG\]\[KVR-TIMER\] )";
    // The whole text has to match, so the output is exactly these three lines in this order, each
    // with its time stamp.
    EXPECT_TRUE(std::regex_match(out, std::regex(prefix + "Timer loop already running\n" + prefix +
                                                 "Callback may not be NULL\n" + prefix + "Timer thread has stopped\n")))
        << out;
}

} // namespace
