// The passage commands of a run against the real passages and the real
// database daemon: what they store goes out in one transaction after the
// last rule (or before a wait), and later commands and conditions of the
// run see the state the earlier ones left, stored or not yet.
#include "olep_capture.h"
#include "scenario.h"
#include "scenario_db.h"
#include "scenario_server.h"

#include "access/passages.h"
#include "db/counter_db.h"
#include "db/passage_db.h"
#include "db/records.h"

#include <libmdbp/client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace scenario_test;
using passage_test::kLocalModule;
using Clock = std::chrono::steady_clock;

// The change sets of the database daemon that touched the passage table:
// how many passage rows each carried.
struct PassageSets {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> sets;
};
PassageSets &passage_sets() {
    static PassageSets instance;
    return instance;
}

void record_sql_event(const mdbp_sql_event *event, void *) {
    int rows = 0;
    for (uint32_t i = 0; i < event->operation_count; ++i)
        rows += std::string(event->operations[i].table) == "passage" ? 1 : 0;
    if (rows == 0)
        return;
    std::lock_guard lock(passage_sets().mutex);
    passage_sets().sets.push_back(rows);
    passage_sets().changed.notify_all();
}

// A hook that holds the run where it is until the test lets it go on.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;
};
Gate *g_gate = nullptr;

bool held(int64_t, int) {
    std::unique_lock lock(g_gate->mutex);
    ++g_gate->held;
    g_gate->changed.notify_all();
    g_gate->changed.wait_for(lock, std::chrono::seconds(10), [] { return g_gate->open; });
    return true;
}

bool held_wait(int) { return held(0, 0); }

ScenarioCommand cmd(int action, const std::string &str_param, int passage_action = 0) {
    ScenarioCommand c;
    c.action = action;
    c.str_param = str_param;
    c.passage_action = passage_action;
    return c;
}

ScenarioCondition activated(int64_t passage) {
    ScenarioCondition c;
    c.parameter.type = 12;
    c.parameter.id = passage;
    c.parameter.value = ScenarioValue::of_int(0);
    c.comparator = SCENARIO_EQUAL;
    c.value = ScenarioValue::of_bool(true);
    return c;
}

class ScenarioPassages : public ScenarioServerTest {
  protected:
    void SetUp() override {
        ScenarioServerTest::SetUp();
        if (HasFatalFailure())
            return;
        g_gate = &gate_;
        passage_test::install_board({});
        scenario_hooks hooks{};
        hooks.passage_action = passages_perform_action_in;
        hooks.io_action = held;
        hooks.wait = held_wait;
        scenario_set_hooks(hooks);
        {
            std::lock_guard lock(passage_sets().mutex);
            passage_sets().sets.clear();
        }
    }
    void TearDown() override {
        release();
        mdbp_client_set_sql_event_handler(nullptr, nullptr);
        ScenarioServerTest::TearDown();
        g_gate = nullptr;
    }
    void release() {
        std::lock_guard lock(gate_.mutex);
        gate_.open = true;
        gate_.changed.notify_all();
    }
    bool held_once() {
        std::unique_lock lock(gate_.mutex);
        return gate_.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate_.held == 1; });
    }
    int64_t door(const std::string &name, int output) {
        PassageRecord p;
        p.name = name;
        p.out_open = {kLocalModule, output, 400};
        EXPECT_TRUE(db_passage_create(p));
        return p.id;
    }
    bool stored_activated(int64_t passage) {
        PassageRecord p;
        EXPECT_TRUE(db_passage_get(passage, p));
        return p.activated;
    }
    int64_t scenario(std::vector<ScenarioRule> rules) {
        ScenarioRecord s;
        s.name = "doors";
        s.type = SCENARIO_TYPE_EVENT;
        s.trigger_source = SCENARIO_TRIGGER_PASSAGE_OPENED;
        s.trigger_id = 1;
        s.rules = std::move(rules);
        EXPECT_TRUE(db_scenario_create(s));
        return s.id;
    }
    bool runs_end() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (scenario_active_runs() != 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return scenario_active_runs() == 0;
    }
    std::vector<int> sets_after_a_while() {
        // Change sets arrive as events; a short settle catches a late one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard lock(passage_sets().mutex);
        return passage_sets().sets;
    }
    Gate gate_;
};

std::string set_output(int action, int output, bool state) {
    return "cmd/passage a=" + std::to_string(action) + " m=" + kLocalModule + " i=" + std::to_string(output) +
           " o=1 s=" + (state ? "true" : "false") + " t=0";
}

TEST_F(ScenarioPassages, ARunsPassageChangesAreStoredTogetherAfterItsLastRule) {
    const int64_t hall = door("hall", 2);
    const int64_t gate = door("gate", 3);
    CounterRecord seen;
    seen.name = "rule two held";
    ASSERT_TRUE(db_counter_create(seen));
    const std::string h = std::to_string(hall), g = std::to_string(gate);
    // Rule 1 activates the hall and is held at an I/O command; then toggles
    // the hall (back off: the run's copy says it is on) and the gate (on).
    // Rule 2 asks whether the gate is activated: the run's own change.
    const int64_t id = scenario({{{}, {cmd(1, h, 4), cmd(5, "1"), cmd(1, h, 6), cmd(1, g, 6)}},
                                 {{activated(gate)}, {cmd(9, std::to_string(seen.id))}}});
    mdbp_client_set_sql_event_handler(record_sql_event, nullptr);
    passage_test::capture_olep();

    ASSERT_TRUE(scenario_run_manual(id));
    ASSERT_TRUE(held_once());
    // The output went on at once; what is stored waits for the run's end.
    EXPECT_EQ(passage_test::captured(), std::vector<std::string>{set_output(4, 2, true)});
    EXPECT_FALSE(stored_activated(hall));
    release();
    ASSERT_TRUE(runs_end());

    EXPECT_EQ(passage_test::captured(), (std::vector<std::string>{set_output(4, 2, true), set_output(5, 2, false),
                                                                   set_output(4, 3, true)}));
    EXPECT_FALSE(stored_activated(hall));
    EXPECT_TRUE(stored_activated(gate));
    EXPECT_EQ(number("SELECT value FROM counter WHERE id = " + std::to_string(seen.id)), 1);
    // One change set for the three writes of the run: the hall's two cancel
    // out within it, the gate's row is what changed.
    EXPECT_EQ(sets_after_a_while(), std::vector<int>{1});
}

TEST_F(ScenarioPassages, WhatARunChangedIsStoredBeforeItWaits) {
    const int64_t hall = door("hall", 2);
    const int64_t gate = door("gate", 3);
    const std::string h = std::to_string(hall), g = std::to_string(gate);
    const int64_t id = scenario({{{}, {cmd(1, h, 4), cmd(1, g, 4), cmd(3, "", 0), cmd(1, h, 5)}}});
    mdbp_client_set_sql_event_handler(record_sql_event, nullptr);

    ASSERT_TRUE(scenario_run_manual(id));
    ASSERT_TRUE(held_once());
    // A long wait would otherwise leave the site's copy saying "not
    // activated" for a held-open door, through a restart too.
    EXPECT_TRUE(stored_activated(hall));
    EXPECT_TRUE(stored_activated(gate));
    release();
    ASSERT_TRUE(runs_end());
    EXPECT_FALSE(stored_activated(hall));
    EXPECT_EQ(sets_after_a_while(), (std::vector<int>{2, 1}));
}

TEST_F(ScenarioPassages, ACommandOnAPassageThatIsGoneIsLoggedAndTheRunGoesOn) {
    const int64_t hall = door("hall", 2);
    const int64_t id = scenario({{{}, {cmd(1, "424242", 4), cmd(1, std::to_string(hall), 4)}}});
    ASSERT_TRUE(scenario_run_manual(id));
    ASSERT_TRUE(runs_end());
    EXPECT_NE(new_log().find("There is no passage with id 424242\n"), std::string::npos);
    EXPECT_TRUE(stored_activated(hall));
}

} // namespace
