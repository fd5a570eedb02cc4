// The registry of running readers with a driver of the test's own: what
// reaches the driver, the fallbacks for what it does not offer, readers of
// other modules, and records that outlive a restart on another thread.
#include "pty_board.h"

#include "readers/reader_drivers.h"
#include "readers/readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using board_test::LogTail;

// SetUp gives the board kHere as its module id, so a reader carrying kHere counts as local and one
// carrying kElsewhere belongs to another module.
constexpr const char *kHere = "0a1b2c3dorvhw002";
constexpr const char *kElsewhere = "ffeeddccorvhw002";
constexpr int kFullType = 1;    // a driver with every slot
constexpr int kBareType = 2;    // a driver with init and deinit only
constexpr int kMissingType = 3; // no driver at all

// Guards calls, so that a driver slot may record on one thread while another takes the list.
std::mutex calls_lock;
std::vector<std::string> calls;
// While set, the deinit slot of kFull still records its call but reports failure. SetUp clears it,
// so a test that sets it does not affect the next one.
std::atomic<bool> fail_deinit{false};

void call(std::string text) {
    std::lock_guard lock(calls_lock);
    calls.push_back(std::move(text));
}

// Swapping under the lock empties the list in the same step, so each call returns just what was
// recorded since the previous one. Tests also call it and drop the result, to forget the calls of
// their preparation.
std::vector<std::string> take_calls() {
    std::lock_guard lock(calls_lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

std::string id_of(const ReaderDriverRecord &r) { return std::to_string(r.reader.id); }

// The slots are filled by position: init, deinit, LED, buzzer, granted, denied, armed. call()
// returns void, so each lambda uses the comma operator to record first and then yield its result.
// An LED command 2, 300, 1 for reader 51 is recorded as "led 51 2/300/1".
const ReaderDriver kFull{
    [](ReaderDriverRecord &r, int t) { return call("init " + id_of(r) + " " + std::to_string(t)), true; },
    [](ReaderDriverRecord &r, int) { return call("deinit " + id_of(r)), !fail_deinit.load(); },
    [](ReaderDriverRecord &r, int f, int ms, int n) {
        return call("led " + id_of(r) + " " + std::to_string(f) + "/" + std::to_string(ms) + "/" + std::to_string(n)),
               true;
    },
    [](ReaderDriverRecord &r, int f, int ms, int n) {
        return call("buzzer " + id_of(r) + " " + std::to_string(f) + "/" + std::to_string(ms) + "/" +
                    std::to_string(n)),
               true;
    },
    [](ReaderDriverRecord &r) { return call("granted " + id_of(r)), true; },
    [](ReaderDriverRecord &r) { return call("denied " + id_of(r)), true; },
    [](ReaderDriverRecord &r, bool armed) { return call("armed " + id_of(r) + (armed ? " on" : " off")), true; },
};

// Only LED and buzzer beside init/deinit: signals fall back on them.
const ReaderDriver kBare{
    [](ReaderDriverRecord &r, int) { return call("init " + id_of(r)), true; },
    [](ReaderDriverRecord &r, int) { return call("deinit " + id_of(r)), true; },
    kFull.set_led,
    kFull.set_buzzer,
    nullptr,
    nullptr,
    nullptr,
};

// The name is built from the id, 61 giving "reader61". The restart test relies on that pairing to
// tell whether a record is intact.
ReaderRecord reader(int64_t id, int type, const char *module = kHere, bool buzzer = true) {
    ReaderRecord r;
    r.id = id;
    r.name = "reader" + std::to_string(id);
    r.moduleid = module;
    r.type = type;
    r.enable_buzzer = buzzer;
    return r;
}

class ReaderFramework : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sets only the module id; the board operations stay empty.
        hal_set_board(kHere, hal_board_ops{});
        readers_set_driver(kFullType, &kFull);
        readers_set_driver(kBareType, &kBare);
        // Clears the slot explicitly, because the tests of a missing driver need this type to have
        // none.
        readers_set_driver(kMissingType, nullptr);
        fail_deinit = false;
        // Starts each test with an empty call list, whatever the previous teardown recorded.
        take_calls();
    }
    void TearDown() override {
        // The readers are stopped while their drivers are still registered, so that each deinit
        // can still reach its driver. The driver table and the board outlive the fixture, which is
        // why both are reset afterwards.
        readers_deinit_all();
        readers_set_driver(kFullType, nullptr);
        readers_set_driver(kBareType, nullptr);
        hal_set_board("", hal_board_ops{});
    }
    LogTail log;
};

TEST_F(ReaderFramework, StartStopAndRestartReachTheDriver) {
    EXPECT_TRUE(readers_start(reader(11, kFullType)));
    EXPECT_TRUE(readers_start(reader(12, kBareType)));
    EXPECT_NE(readers_find_record(11), nullptr);
    EXPECT_TRUE(readers_stop(11));
    EXPECT_EQ(readers_find_record(11), nullptr);
    // Init of the full driver records the type after the id, that of the bare one leaves it out.
    // Reader 12 is still running here and has no deinit line; TearDown stops it.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"init 11 1", "init 12", "deinit 11"}));
    EXPECT_TRUE(log.contains("Initializing reader reader11 on this module\n"));
    EXPECT_TRUE(log.contains("De-initializing reader 11\n"));
}

TEST_F(ReaderFramework, StopAllGoesOnPastAFailureAndEmptiesTheList) {
    readers_start(reader(21, kFullType));
    readers_start(reader(22, kFullType));
    take_calls();
    fail_deinit = true;
    // The result is true although both deinit calls report failure: a failing driver is logged and
    // its record is dropped all the same.
    EXPECT_TRUE(readers_deinit_all());
    // Only the number of calls is compared, so the test does not depend on the order in which the
    // readers are stopped.
    EXPECT_EQ(take_calls().size(), 2u);
    EXPECT_TRUE(log.contains("Could not de-initialize reader 21\n"));
    EXPECT_TRUE(log.contains("Could not de-initialize reader 22\n"));
    EXPECT_EQ(readers_find_record(21), nullptr);
    EXPECT_EQ(readers_find_record(22), nullptr);
}

TEST_F(ReaderFramework, ReadersOfOtherModulesRunNothingAndRefuseCommands) {
    const ReaderRecord other = reader(31, kFullType, kElsewhere);
    // Starting a reader of another module counts as success, yet no record is kept and no driver
    // runs. The commands below do fail for it.
    EXPECT_TRUE(readers_start(other));
    EXPECT_TRUE(log.contains("Initializing reader reader31 on other module\n"));
    EXPECT_EQ(readers_find_record(31), nullptr);
    EXPECT_FALSE(readers_set_led(other, 1, 100, 1));
    EXPECT_FALSE(readers_set_buzzer(other, 1, 100, 1));
    EXPECT_FALSE(readers_set_armed(other, true));
    EXPECT_FALSE(readers_signal_access(other, true));
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(log.contains("Not controlling LED of reader 31, the reader is not connected to this module\n"));
    EXPECT_TRUE(log.contains("Not controlling buzzer of reader 31, the reader is not connected to this module\n"));
    EXPECT_TRUE(log.contains(
        "Not controlling armed state of reader 'reader31', the reader is not connected to this module\n"));
}

// One signal and the exact driver calls it must cause. The buzzer member becomes enable_buzzer of
// the reader.
struct SignalCase {
    int type;
    bool granted;
    bool buzzer;
    std::vector<std::string> reaching;
};

// With kFull a signal takes the granted or denied slot alone. With kBare those slots are null, so
// it becomes an LED call, 4/500/5 for granted and 3/500/5 for denied, followed by a buzzer call,
// 1/500/2 or 4/500/2. A reader with its buzzer disabled gets the LED call only.
TEST_F(ReaderFramework, SignalsUseTheDriverOrFallBackOnLedAndBuzzer) {
    const SignalCase cases[] = {
        {kFullType, true, true, {"granted 41"}},
        {kFullType, false, true, {"denied 41"}},
        {kBareType, true, true, {"led 41 4/500/5", "buzzer 41 1/500/2"}},
        {kBareType, false, true, {"led 41 3/500/5", "buzzer 41 4/500/2"}},
        {kBareType, true, false, {"led 41 4/500/5"}},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.granted ? " granted" : " denied"));
        const ReaderRecord r = reader(41, c.type, kHere, c.buzzer);
        ASSERT_TRUE(readers_start(r));
        // Drops the init line of this start and the "deinit 41" left by the previous round, so
        // that only the signal is compared.
        take_calls();
        EXPECT_TRUE(readers_signal_access(r, c.granted));
        EXPECT_EQ(take_calls(), c.reaching);
        // The cases share id 41 but not the driver type, so each round ends with the reader
        // stopped.
        readers_stop(41);
    }
}

TEST_F(ReaderFramework, CommandsAndTheirFallbacks) {
    // None of these readers is started before the commands. The driver is chosen by the type in
    // the record passed in, so reader 51 reaches kFull without running.
    const ReaderRecord full = reader(51, kFullType);
    const ReaderRecord bare = reader(52, kBareType);
    const ReaderRecord quiet = reader(53, kFullType, kHere, false);
    const ReaderRecord missing = reader(54, kMissingType);
    const ReaderRecord unknown = reader(55, 99);
    EXPECT_TRUE(readers_set_led(full, 2, 300, 1));
    EXPECT_TRUE(readers_set_buzzer(full, 3, 200, 2));
    EXPECT_TRUE(readers_set_armed(full, true));
    EXPECT_TRUE(readers_set_buzzer(quiet, 3, 200, 2)); // buzzer disabled: success, driver untouched
    EXPECT_FALSE(readers_set_armed(bare, true));
    // Reader 53 is missing from the list because its disabled buzzer ends the command before the
    // driver.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"led 51 2/300/1", "buzzer 51 3/200/2", "armed 51 on"}));
    // Type 2 does have a driver, but its armed slot is null; that is reported in the same words as
    // a missing driver.
    EXPECT_TRUE(log.contains("Driver for reader of type 2 is not compiled\n"));

    EXPECT_FALSE(readers_set_led(missing, 1, 1, 1));
    EXPECT_TRUE(log.contains("Driver for readertype 3 not compiled\n"));
    EXPECT_FALSE(readers_start(unknown));
    EXPECT_FALSE(readers_set_buzzer(unknown, 1, 1, 1));
    EXPECT_FALSE(readers_signal_access(missing, true));
    EXPECT_TRUE(log.contains("Driver for reader of type 99 is not compiled\n"));
    EXPECT_TRUE(take_calls().empty());
}

// A signal holds the record it found while another thread restarts and
// stops the reader: the record it works on stays whole.
TEST_F(ReaderFramework, RecordsOutliveARestartOnAnotherThread) {
    // The lambdas below capture nothing, so a counter they use needs static storage.
    static std::atomic<int> bad{0};
    static const ReaderDriver kChecking{
        [](ReaderDriverRecord &, int) { return true; },
        [](ReaderDriverRecord &, int) { return true; },
        [](ReaderDriverRecord &r, int, int, int) {
            // For reader 61 the name must read "reader61". A record destroyed or overwritten
            // during the call could show another name and would be counted.
            if (r.reader.name != "reader" + std::to_string(r.reader.id))
                ++bad;
            return true;
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    // Takes the place of kBare for this test. With the signal slots null, each signal goes through
    // the LED slot, where the check sits.
    readers_set_driver(kBareType, &kChecking);
    const ReaderRecord r = reader(61, kBareType);
    ASSERT_TRUE(readers_start(r));
    std::atomic<bool> stop{false};
    std::thread restarter([&] {
        while (!stop) {
            readers_start(r);
            readers_stop(61);
        }
    });
    // The results are ignored, since the other thread may have stopped the reader at that moment.
    // Only the state of the records matters here.
    for (int i = 0; i < 20000; ++i)
        readers_signal_access(r, true);
    stop = true;
    // The thread uses r and stop by reference, so it has to end before they go out of scope.
    restarter.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
