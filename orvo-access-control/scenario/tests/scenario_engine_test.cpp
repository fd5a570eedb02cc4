// The engine over the real database: veto answers, run threads that do not
// hold up their trigger, the bounds of runs, schedule scenarios on the
// first online module, messages, and the stop at shutdown. Passage and
// I/O commands are recorded at the engine's hooks.
#include "scenario.h"
#include "scenario_db.h"
#include "scenario_server.h"

#include "db/counter_db.h"
#include "db/io_connection_db.h"
#include "db/passage_db.h"
#include "db/records.h"
#include "db/zone_db.h"
#include "dblink/members.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace scenario_test;
using Clock = std::chrono::steady_clock;

// What the hooks saw, and a gate that holds every hooked wait.
struct Recorder {
    // Hooks run on the engine's run threads while the test body reads from its own, so each field
    // here is read and written with this mutex held.
    std::mutex mutex;
    // Signalled after each recording and when the gate opens. Tests and held runs sleep on the
    // same variable, which is why the signals are notify_all: waking one sleeper could pick one
    // whose condition is still false.
    std::condition_variable changed;
    std::vector<std::pair<int64_t, int>> passage_actions;
    // Pushed under the same lock as passage_actions, so entry n of both vectors belongs to the
    // same command.
    std::vector<Clock::time_point> passage_times;
    std::vector<int> waits;
    std::vector<std::string> messages;
    // Starts closed and is not closed again once opened, so a later gated wait in the same test
    // returns at once.
    bool gate_open = false;
    // Runs inside gated_wait at this moment, not a total: it falls again as the gate lets them go.
    // The number of waits ever asked for is waits.size().
    int waiting = 0;
};

// The hook functions have no context argument, so they reach the running test's recorder through
// this pointer. It must be set before a hook can fire and stay set until runs have ended.
Recorder *g_recorder = nullptr;

// Notes the command instead of moving a door. The passage is the run's own copy, and the id is
// what ties the entry back to the stored record.
bool record_passage(PassageRecord &passage, int action, DbTransaction &) {
    std::lock_guard lock(g_recorder->mutex);
    g_recorder->passage_actions.emplace_back(passage.id, action);
    g_recorder->passage_times.push_back(Clock::now());
    g_recorder->changed.notify_all();
    return true;
}

// Stands in for the engine's wait without sleeping for ms: it notes the length asked for and
// blocks until the gate opens. A run that asks for 5000 ms therefore resumes as soon as the test
// releases it.
bool gated_wait(int ms) {
    std::unique_lock lock(g_recorder->mutex);
    g_recorder->waits.push_back(ms);
    ++g_recorder->waiting;
    g_recorder->changed.notify_all();
    // The mutex is released while asleep, so other runs can record and the test can look. The 10
    // seconds keep a test that never opens the gate from hanging for good.
    g_recorder->changed.wait_for(lock, std::chrono::seconds(10), [] { return g_recorder->gate_open; });
    --g_recorder->waiting;
    return true;
}

// Flattens a message to kind|destination|title|text so that a test can compare whole lines. A null
// title becomes "-", which keeps it apart from a title that is present.
bool record_message(const scenario_message &m, int *, std::string *) {
    std::lock_guard lock(g_recorder->mutex);
    g_recorder->messages.push_back(std::to_string(m.kind) + "|" + m.destination + "|" +
                                   (m.title != nullptr ? m.title : "-") + "|" + m.text);
    return true;
}

// The module id is the first two labels of a member's hostname without the dot:
// "0a000000.orvhw001.site" goes with "0a000000orvhw001". The schedule test assigns it before each
// part that depends on it.
std::string g_local = "0a000000orvhw001";
std::string local_module() { return g_local; }

std::vector<mdbp_member> g_members;
// Replaces the cluster's status source: hands over g_members in list order, before it returns. The
// pointers refer to the vector's own elements, so the list must not change during the call.
int member_status(mdbp_member_handler handler, void *arg) {
    for (const mdbp_member &m : g_members)
        handler(&m, arg);
    return 1;
}

// Zeroes the record first so that fields not set here have a defined value. snprintf cuts a
// hostname that is too long and still terminates it.
mdbp_member member(const char *hostname) {
    mdbp_member m{};
    std::snprintf(m.hostname, sizeof m.hostname, "%s", hostname);
    m.online = true;
    return m;
}

// Builds one condition. Comparator 1 is equality, and the default next_logic of 1 joins the
// condition to its successor with AND.
ScenarioCondition cond(int type, int64_t id, int comparator, ScenarioValue value, int next_logic = 1) {
    ScenarioCondition c;
    c.parameter.type = type;
    c.parameter.id = id;
    c.parameter.value = ScenarioValue::of_int(0);
    c.comparator = comparator;
    c.value = std::move(value);
    c.next_logic = next_logic;
    return c;
}

// Which argument counts depends on the action: 1 sends passage_action to the passage whose id is
// in str_param, 2 sends str_param as a message, 3 waits int_param milliseconds, 9 counts up the
// counter named by str_param, and 13 runs the scenario with that id.
ScenarioCommand cmd(int action, const std::string &str_param, int int_param = 0, int passage_action = 0) {
    ScenarioCommand c;
    c.action = action;
    c.str_param = str_param;
    c.int_param = int_param;
    c.passage_action = passage_action;
    return c;
}

// Fixture that puts the recording hooks between the engine and the outside world. Tests store
// scenarios through the helpers, fire a trigger, then wait on the recorder or poll the database,
// because the commands are carried out on other threads.
class ScenarioEngine : public ScenarioServerTest {
  protected:
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before anything is built on it.
    void SetUp() override {
        ScenarioServerTest::SetUp();
        if (HasFatalFailure())
            return;
        g_recorder = &recorder_;
        scenario_hooks hooks{};
        hooks.passage_action = record_passage;
        hooks.send_message = record_message;
        hooks.local_module_id = local_module;
        hooks.first_online_module = members_first_online_module;
        hooks.wait = gated_wait;
        scenario_set_hooks(hooks);
        members_set_status_source(member_status);
    }
    // The order matters: the gate opens first so that runs held in gated_wait can go on, and
    // g_recorder is cleared last because a run that is still finishing may call a hook during the
    // base teardown.
    void TearDown() override {
        open_gate();
        members_set_status_source(nullptr);
        ScenarioServerTest::TearDown();
        g_recorder = nullptr;
    }
    // The flag changes under the lock, so a run that has just tested it and is about to sleep
    // cannot miss the signal.
    void open_gate() {
        std::lock_guard lock(recorder_.mutex);
        recorder_.gate_open = true;
        recorder_.changed.notify_all();
    }
    // The predicate runs with recorder_.mutex held: it may read recorder_ but must not lock it
    // again. Only recorder events wake it early, so conditions on the database or on the number of
    // active runs use the polling helpers below.
    template <typename Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(recorder_.mutex);
        return recorder_.changed.wait_for(lock, limit, pred);
    }
    // Stores a scenario and returns the id the database gave it. Schedule scenarios pass 0 for
    // source and trigger and are matched through schedules instead.
    int64_t scenario(const std::string &name, int type, int source, int64_t trigger, std::vector<ScenarioRule> rules,
                     std::vector<int64_t> schedules = {}) {
        ScenarioRecord s;
        s.name = name;
        s.type = type;
        s.trigger_source = source;
        s.trigger_id = trigger;
        s.rules = std::move(rules);
        for (int64_t id : schedules)
            s.schedules.push_back({id, ""});
        // EXPECT and not ASSERT, since ASSERT leaves with a plain return and does not compile in a
        // function that returns a value.
        EXPECT_TRUE(db_scenario_create(s));
        return s.id;
    }
    // Commands act on the run's copy of a stored passage.
    int64_t passage(const std::string &name) {
        PassageRecord p;
        p.name = name;
        EXPECT_TRUE(db_passage_create(p));
        return p.id;
    }
    int64_t counter() {
        CounterRecord c;
        c.name = "runs";
        EXPECT_TRUE(db_counter_create(c));
        return c.id;
    }
    int64_t counter_value(int64_t id) { return number("SELECT value FROM counter WHERE id = " + std::to_string(id)); }
    // Polls, because a counter command changes the database without touching the recorder. It
    // returns at the first exact match, so it shows that the value was reached, not that counting
    // stopped there.
    bool counter_reaches(int64_t id, int64_t value) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            if (counter_value(id) == value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Gives runs five seconds to finish. The count is read once more after the loop, so a run that
    // ends right at the deadline still passes.
    bool runs_end() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (scenario_active_runs() != 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return scenario_active_runs() == 0;
    }
    // New for each test, as gtest builds a new fixture object every time; the gate is closed and
    // the lists are empty at the start.
    Recorder recorder_;
};

TEST_F(ScenarioEngine, VetoNeedsExactlyOneRuleAndALookupThatWorks) {
    ZoneRecord zone;
    zone.name = "hall";
    ASSERT_TRUE(db_zone_create(zone));
    // Condition type 6 reads the zone's count, which is 0 for a new zone: "= 0" holds here and "=
    // 3" below does not. The command is there to show that a veto leaves it alone.
    const ScenarioRule holds{{cond(6, zone.id, 1, ScenarioValue::of_int(0))}, {cmd(9, "1")}};
    const ScenarioRule fails{{cond(6, zone.id, 1, ScenarioValue::of_int(3))}, {}};
    const int64_t group = 4711;
    // Condition type 8 is compared with the first entry of the groups passed to the veto call,
    // 4711 in this test.
    const ScenarioRule first_group{{cond(8, 0, 1, ScenarioValue::of_uid(group))}, {}};
    ReaderRecord reader;
    reader.id = 500;
    UserRecord user;

    // The nesting of scenarios is easy to misread: {} is no scenario, {{}} is one scenario without
    // rules, {{holds, holds}} is one with two rules, and {{fails}, {holds}} is two scenarios of
    // one rule each.
    struct Case {
        const char *what;
        std::vector<std::vector<ScenarioRule>> scenarios; // each a veto scenario of the reader
        bool allowed;
        const char *logged;
    };
    const Case cases[] = {
        {"no veto scenario", {}, true, ""},
        {"its rule holds: vetoed", {{holds}}, false, "Veto scenario 'v0' returned true"},
        {"its rule fails: allowed", {{fails}}, true, "Veto scenario 'v0' returned false"},
        {"two rules veto nothing", {{holds, holds}}, true,
         "[ERROR][SCENARIO] Veto scenario must contain exactly 1 rule but contains 2 rules \n"},
        {"no rule vetoes nothing", {{}}, true, "exactly 1 rule but contains 0 rules"},
        {"one of two vetoes", {{fails}, {holds}}, false, "Veto scenario 'v1' returned true"},
        {"the decision's first group", {{first_group}}, false, "Veto scenario 'v0' returned true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without scenarios, so the names v0 and v1 and their answers cannot come
        // from the case before.
        ASSERT_TRUE(run("DELETE FROM scenario"));
        for (size_t i = 0; i < c.scenarios.size(); ++i)
            scenario("v" + std::to_string(i), SCENARIO_TYPE_VETO, SCENARIO_TRIGGER_BADGE_VETO, reader.id,
                     c.scenarios[i]);
        // The PIN veto of the same reader is another trigger.
        scenario("pin", SCENARIO_TYPE_VETO, SCENARIO_TRIGGER_PIN_VETO, reader.id, {holds});
        // Drops what was logged so far, so the search below sees only the lines of this decision.
        new_log();
        const int64_t groups[] = {group, 1};
        // The second argument picks the trigger: false asks the badge vetoes, true the PIN vetoes.
        // The PIN scenario stored above holds, so mixing up the two would turn the allowed cases
        // into refusals.
        EXPECT_EQ(scenario_veto_allows(reader, false, user, groups, 2), c.allowed);
        EXPECT_NE(new_log().find(c.logged), std::string::npos);
    }
    // A veto's commands never run.
    EXPECT_EQ(scenario_active_runs(), 0);

    // The reader veto of the drivers: true drops the code.
    ASSERT_TRUE(run("DELETE FROM scenario"));
    // The answer has the opposite sense of scenario_veto_allows: true means refused. Without a
    // scenario nothing is vetoed.
    EXPECT_FALSE(scenario_reader_vetoes(reader.id, "1234"));
    scenario("r", SCENARIO_TYPE_VETO, SCENARIO_TRIGGER_READER_VETO, reader.id, {holds});
    EXPECT_TRUE(scenario_reader_vetoes(reader.id, "1234"));

    // A lookup that fails vetoes, with its own line.
    ASSERT_TRUE(run("DROP TABLE scenario"));
    new_log();
    // With the table gone all four questions end in a refusal, though the values differ: the two
    // allow calls and the print call give false, the reader veto gives true.
    EXPECT_FALSE(scenario_veto_allows(reader, false, user, nullptr, 0));
    EXPECT_FALSE(scenario_veto_allows(reader, true, user, nullptr, 0));
    EXPECT_TRUE(scenario_reader_vetoes(reader.id, "1234"));
    EXPECT_FALSE(scenario_print_allowed(9));
    const std::string log = new_log();
    for (const char *line : {"Could not lookup badge veto scenarios\n", "Could not lookup pin veto scenarios\n",
                             "Could not lookup reader read scenarios\n", "Could not lookup printer print scenarios\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ScenarioEngine, AWaitingRunDoesNotHoldUpItsTrigger) {
    IoConnectionRecord input;
    // The trigger below arrives as module id and I/O number, while the scenarios are stored under
    // the record's id, so the engine must find this record to get from one to the other.
    input.moduleid = "0a000000orvhw001";
    input.io = 3;
    input.type = 2;
    input.name = "door button";
    ASSERT_TRUE(db_io_connection_create(input));
    // this-> is needed because the new variable already hides the helper of the same name in its
    // own initializer.
    const int64_t passage = this->passage("late door");
    // The empty condition list holds, so the rule goes straight to its commands: wait 5000 ms,
    // then action 1 on the passage.
    scenario("open late", SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_INPUT_ON, input.id,
             {{{}, {cmd(3, "", 5000), cmd(1, std::to_string(passage), 0, 1)}}});
    // Filtered by state: only the "became active" scenario runs.
    scenario("off", SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_INPUT_OFF, input.id,
             {{{}, {cmd(1, "999", 0, 3)}}});

    const auto start = Clock::now();
    scenario_run_io_triggered(input.moduleid.c_str(), input.io, true);
    const auto returned = Clock::now();
    // If the commands ran on the caller's thread, the call would sit in gated_wait for its 10
    // seconds, far beyond this limit.
    EXPECT_LT(returned - start, std::chrono::seconds(1));
    // The run is in its wait of 5000 ms; nothing has moved yet.
    ASSERT_TRUE(wait_for([&] { return recorder_.waiting == 1; }));
    {
        // The inner block gives the lock back before open_gate, which takes the same non-recursive
        // mutex.
        std::lock_guard lock(recorder_.mutex);
        EXPECT_EQ(recorder_.waits, std::vector<int>{5000});
        EXPECT_TRUE(recorder_.passage_actions.empty());
    }
    // Taken before the gate opens, so a passage time earlier than this can only mean that the run
    // did not stay in its wait.
    const auto released = Clock::now();
    open_gate();
    ASSERT_TRUE(wait_for([&] { return !recorder_.passage_actions.empty(); }));
    ASSERT_TRUE(runs_end());
    // Locked only after the runs have ended: record_passage needs this mutex. As nothing is
    // running any more, a size of 1 also shows that the "off" scenario sent no command.
    std::lock_guard lock(recorder_.mutex);
    ASSERT_EQ(recorder_.passage_actions.size(), 1u);
    EXPECT_EQ(recorder_.passage_actions[0], (std::pair<int64_t, int>{passage, 1}));
    EXPECT_GE(recorder_.passage_times[0], released);
}

TEST_F(ScenarioEngine, TheEnginesOwnWaitDelaysOnlyTheRun) {
    // Leaves the wait hook unset, so the engine falls back on its own timed wait and the gate
    // plays no part.
    scenario_hooks hooks{};
    hooks.passage_action = record_passage;
    scenario_set_hooks(hooks);
    const int64_t door = passage("short wait door");
    const int64_t id = scenario("short wait", SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_PASSAGE_OPENED, 77,
                                {{{}, {cmd(3, "", 300), cmd(1, std::to_string(door), 0, 4)}}});
    (void)id;
    // Measured from before the trigger, so the lower bound of 300 ms holds however late the run
    // thread starts. The 250 ms limit on the call lies below the wait, so a call that waited
    // itself would fail.
    const auto start = Clock::now();
    scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_OPENED, 77);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_TRUE(wait_for([&] { return !recorder_.passage_actions.empty(); }));
    std::lock_guard lock(recorder_.mutex);
    EXPECT_GE(recorder_.passage_times[0] - start, std::chrono::milliseconds(300));
}

TEST_F(ScenarioEngine, ScheduleScenariosRunOnlyOnTheFirstOnlineModule) {
    const int64_t runs = counter();
    const int64_t schedule = 4242;
    scenario("weekly", SCENARIO_TYPE_SCHEDULE, 0, 0, {{{}, {cmd(9, std::to_string(runs))}}}, {schedule});
    // Counts on the same counter as "weekly", so running it by mistake for schedule 4242 would
    // push the count past the expected values.
    scenario("other schedule", SCENARIO_TYPE_SCHEDULE, 0, 0, {{{}, {cmd(9, std::to_string(runs))}}}, {99});
    // Listed with the higher id first, so expecting 0a000000orvhw001 shows that "first" means
    // order by id and not position in the list.
    g_members = {member("0b000000.orvhw001.site"), member("0a000000.orvhw001.site")};

    g_local = "0b000000orvhw001";
    new_log();
    scenario_schedule_changed("4242", true);
    EXPECT_NE(new_log().find("Not running schedule triggered scenario as module '0a000000orvhw001' will run it\n"),
              std::string::npos);
    EXPECT_EQ(scenario_active_runs(), 0);

    g_local = "0a000000orvhw001";
    // Passes false where the other calls pass true: the scenario runs on either change of the
    // schedule.
    scenario_schedule_changed("4242", false);
    EXPECT_TRUE(counter_reaches(runs, 1));
    ASSERT_TRUE(runs_end());

    // A module alone is the site.
    g_members.clear();
    scenario_schedule_changed("4242", true);
    EXPECT_TRUE(counter_reaches(runs, 2));
    ASSERT_TRUE(runs_end());

    g_local = "";
    new_log();
    scenario_schedule_changed("4242", true);
    EXPECT_NE(new_log().find("Could not get the first online module\n"), std::string::npos);
    // When the first module cannot be determined, nothing runs: the count stays at the 2 from the
    // runs above.
    EXPECT_EQ(counter_value(runs), 2);
}

TEST_F(ScenarioEngine, AScenarioThatRunsItselfStopsAtTheDepthBound) {
    const int64_t runs = counter();
    ScenarioRecord s;
    s.name = "again";
    s.type = SCENARIO_TYPE_EVENT;
    s.trigger_source = SCENARIO_TRIGGER_PASSAGE_OPENED;
    s.trigger_id = 5;
    // Stored without rules first, because the command that runs the scenario again needs its own
    // id, which exists only after the insert. The update then adds the rule.
    ASSERT_TRUE(db_scenario_create(s));
    s.rules = {{{}, {cmd(9, std::to_string(runs)), cmd(13, std::to_string(s.id))}}};
    ASSERT_TRUE(db_scenario_update(s));

    new_log();
    EXPECT_TRUE(scenario_run_manual(s.id));
    // The manual start is not part of the chain and the bound is 4, so the counter gets 1 + 4 = 5.
    // The fifth run's command 13 would be the next link, and that one is refused with the "chain
    // of 5" line.
    EXPECT_TRUE(counter_reaches(runs, kScenarioMaxDepth + 1));
    ASSERT_TRUE(runs_end());
    // counter_reaches stops at the first match, so this pause gives a run beyond the bound time to
    // show up in the second reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counter_value(runs), kScenarioMaxDepth + 1);
    EXPECT_NE(new_log().find("Scenario 'again' not run: it was started by a chain of 5 scenarios, at most 4\n"),
              std::string::npos);
}

TEST_F(ScenarioEngine, RunsBeyondTheCapAreRefusedAndLogged) {
    // Three more than the cap, 35 for a cap of 32, all on the same trigger, so a single denied
    // access asks for all of them at once.
    for (int i = 0; i < kScenarioMaxRuns + 3; ++i)
        scenario("held " + std::to_string(i), SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_ANYONE_DENIED, 0,
                 {{{}, {cmd(3, "", 1000)}}});
    new_log();
    ReaderRecord reader;
    UserRecord user;
    scenario_run_access_denied(reader, user, nullptr, 0);
    // The closed gate keeps each accepted run in its wait. No slot comes free while the rest are
    // being started, which makes the number of refusals exact.
    ASSERT_TRUE(wait_for([&] { return recorder_.waiting == kScenarioMaxRuns; }));
    EXPECT_EQ(scenario_active_runs(), kScenarioMaxRuns);
    const std::string log = new_log();
    size_t refused = 0;
    // Counts the refusal lines by searching on from one character past the last hit.
    for (size_t at = log.find("scenario runs are going, at most 32"); at != std::string::npos;
         at = log.find("scenario runs are going, at most 32", at + 1))
        ++refused;
    EXPECT_EQ(refused, 3u) << log;
    open_gate();
    EXPECT_TRUE(runs_end());
}

TEST_F(ScenarioEngine, MessagesGoToTheSenderOrLogThatNoneIsThere) {
    // The message type becomes the kind seen by the hook: 1 is email, 2 is SMS and 4 is push. The
    // copies keep the text, and push also keeps the email's destination.
    ScenarioCommand email = cmd(2, "Door 3 forced");
    email.message_type = 1;
    email.message_destination = "guard@example.org";
    ScenarioCommand sms = email;
    sms.message_type = 2;
    sms.message_destination = "+3212345678";
    ScenarioCommand push = email;
    push.message_type = 4;
    const int64_t id = scenario("tell", SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_PASSAGE_OPENED, 1, {{{}, {email, sms, push}}});
    ASSERT_TRUE(scenario_run_manual(id));
    ASSERT_TRUE(runs_end());
    {
        std::lock_guard lock(recorder_.mutex);
        // The title is not part of the command; the engine adds it for email and push and passes
        // null for SMS, hence the "-".
        EXPECT_EQ(recorder_.messages,
                  (std::vector<std::string>{"1|guard@example.org|Orvo PX301|Door 3 forced",
                                            "2|+3212345678|-|Door 3 forced", "4|guard@example.org|Orvo PX301|Door 3 forced"}));
    }
    // Without a sender the run still goes through its commands and ends; the failure shows up only
    // in the log. The earlier run has ended by now, so it cannot see the change of hooks.
    scenario_set_hooks({});
    new_log();
    ASSERT_TRUE(scenario_run_manual(id));
    ASSERT_TRUE(runs_end());
    const std::string log = new_log();
    EXPECT_NE(log.find("[INFO ][SCENARIO] Sending out SMS\n"), std::string::npos);
    EXPECT_NE(log.find("[ERROR][SCENARIO] Could not send the message (-1): no message service is connected\n"),
              std::string::npos)
        << log;
}

TEST_F(ScenarioEngine, StopCutsWaitsShortAndRefusesNewRuns) {
    scenario_set_hooks({}); // the engine's own wait
    const int64_t runs = counter();
    const int64_t id = scenario("long", SCENARIO_TYPE_EVENT, SCENARIO_TRIGGER_PASSAGE_OPENED, 1,
                                {{{}, {cmd(3, "", 60000), cmd(9, std::to_string(runs))}}});
    ASSERT_TRUE(scenario_run_manual(id));
    // Checked without waiting: a run is counted as active before scenario_run_manual returns.
    ASSERT_EQ(scenario_active_runs(), 1);
    const auto start = Clock::now();
    new_log();
    // The run has just begun a wait of 60000 ms. Returning true within 2 seconds, below the 3000
    // ms given here, shows that the wait was woken rather than the stop timing out.
    EXPECT_TRUE(scenario_engine_stop(3000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(scenario_active_runs(), 0);
    EXPECT_FALSE(scenario_run_manual(id));
    const std::string log = new_log();
    EXPECT_NE(log.find("Scenario 'long' stopped: the daemon is stopping\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Scenario 'long' not run: the daemon is stopping\n"), std::string::npos) << log;
    // A wait that is cut short ends the run; the counter command after it is not carried out as if
    // the time had passed.
    EXPECT_EQ(counter_value(runs), 0);
}

} // namespace
