// The reset after this module left the cluster: the four steps, retried up
// to five times while any of them fails.
#include "dblink/reset_thread.h"
#include "log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;

namespace {

// Failures left for each step.
std::atomic<int> g_fail_clear{0}, g_fail_readers{0}, g_fail_loop{0}, g_fail_schema{0};
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_steps;

bool step(const char *name, std::atomic<int> &failures) {
    std::lock_guard lock(g_mutex);
    g_steps.push_back(name);
    g_changed.notify_all();
    if (failures > 0) {
        --failures;
        return false;
    }
    return true;
}
bool clear_volatile() { return step("clear", g_fail_clear); }
bool readers_deinit_all() { return step("readers", g_fail_readers); }
bool schedule_loop_stop() { return step("loop", g_fail_loop); }
bool schema_create_hook() { return step("schema", g_fail_schema); }

class Reset : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_thread_set_hooks({clear_volatile, readers_deinit_all, schedule_loop_stop, schema_create_hook});
        g_fail_clear = g_fail_readers = g_fail_loop = g_fail_schema = 0;
        std::lock_guard lock(g_mutex);
        g_steps.clear();
        log_.take();
    }
    void TearDown() override { reset_thread_set_hooks({}); }
    std::vector<std::string> steps() {
        std::lock_guard lock(g_mutex);
        return g_steps;
    }
    LogCapture log_;
};

std::vector<std::string> repeat(const std::vector<std::string> &part, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<std::string> kAll = {"clear", "readers", "loop", "schema"};

TEST_F(Reset, RetriesUntilEveryStepSucceedsAtMostFiveTimes) {
    struct Case {
        const char *what;
        int clear, readers, loop, schema;
        bool done;
        std::vector<std::string> steps;
        std::vector<std::string> lines;
    };
    const std::string no_memdb = "[INFO ][DB] The in-memory database could not be reset";
    const std::string no_readers = "[ERROR][DB] Could not de-initialize all readers";
    const std::string no_loop = "[ERROR][DB] Could not stop the schedule event loop";
    const std::string no_schema = "[ERROR][DB] Could not re-init the SQL database";
    const std::vector<Case> cases = {
        {"all at once", 0, 0, 0, 0, true, kAll, {}},
        // The volatile tables come first: nothing else is tried before they are empty.
        {"in-memory reset twice", 2, 0, 0, 0, true,
         [] {
             auto s = std::vector<std::string>{"clear", "clear"};
             s.insert(s.end(), kAll.begin(), kAll.end());
             return s;
         }(),
         {no_memdb, no_memdb}},
        {"one of each later step", 0, 1, 1, 1, true, repeat(kAll, 2), {no_readers, no_loop, no_schema}},
        {"schema four times", 0, 0, 0, 4, true, repeat(kAll, 5), repeat({no_schema}, 4)},
        {"schema five times", 0, 0, 0, 5, false, repeat(kAll, 5), repeat({no_schema}, 5)},
        {"in-memory reset always", 100, 0, 0, 0, false, repeat({"clear"}, 5), repeat({no_memdb}, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        g_fail_clear = c.clear;
        g_fail_readers = c.readers;
        g_fail_loop = c.loop;
        g_fail_schema = c.schema;
        EXPECT_EQ(reset_run(5, std::chrono::milliseconds(1)), c.done);
        EXPECT_EQ(steps(), c.steps);
        EXPECT_THAT(log_.take(), ElementsAreArray(c.lines));
    }
}

TEST_F(Reset, AttemptsAreSpacedByTheInterval) {
    g_fail_schema = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reset_run(5, std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(Reset, ThreadRunsTheStepsAwayFromTheCaller) {
    g_fail_schema = 1; // a second attempt, one second later
    ASSERT_TRUE(reset_thread_start());
    std::unique_lock lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_steps.size() == 8; }))
        << "steps seen: " << g_steps.size();
    EXPECT_EQ(g_steps, repeat(kAll, 2));
}

} // namespace
