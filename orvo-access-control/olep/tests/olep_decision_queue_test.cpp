// The decision queue over a real broker, with a decision worker the test
// holds: past the queue's bound a new code is refused at its reader at
// once, a code that waited longer than the decision bound is refused
// instead of decided, and every code ends decided or refused, never both
// and never neither, each refusal with its log line.
#include "olep_broker_module.h"

#include "olep/olep_outbox.h"

#include <gtest/gtest.h>

#include <libtul/config.h>

#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace olep_test;

namespace {

constexpr int64_t kFirstReader = 100000;
int64_t reader_of(int n) { return kFirstReader + n; }
std::string code_of(int n) { return "badge-" + std::to_string(n); }

// The decision worker: records each code, and waits while held.
struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int inside = 0; // decisions waiting at the gate
    std::vector<std::string> decided;
    std::vector<int64_t> refused;

    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    void decide(const char *code) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        --inside;
        decided.push_back(code);
    }
    bool waiting_inside() {
        std::lock_guard lock(mutex);
        return inside > 0;
    }
    void clear() {
        std::lock_guard lock(mutex);
        decided.clear();
        refused.clear();
    }
    std::size_t ended() {
        std::lock_guard lock(mutex);
        return decided.size() + refused.size();
    }
};
Worker worker;

class Module : public BrokerModule<Module> {
  private:
    friend class BrokerModule<Module>;

    Module() {
        if (!prepare())
            return;
        own_every_reader();
        olep_set_module_state_sink([](const char *, int64_t, int, int64_t, int64_t) {});
        olep_hooks hooks{};
        hooks.access_code = [](int64_t, int64_t, int64_t, int, const char *code) { worker.decide(code); };
        hooks.code_refused = [](int64_t reader) {
            std::lock_guard lock(worker.mutex);
            worker.refused.push_back(reader);
        };
        olep_set_hooks(hooks);
        if (!broker.start() || !olep_start())
            return;
        RecordingBoard::instance().install();
        started = log->eventually_contains("Grouptalk connected and subscribed to OLEP\n");
    }
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new BrokerModuleEnvironment<Module>);

class OlepDecisionQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(module().started) << module().log->text() << module().broker.log();
        worker.clear();
    }
    void TearDown() override {
        worker.release();
        EXPECT_TRUE(eventually([] { return olep_decision_queue_length() == 0; }));
        olep_set_decision_queue_bound(0);
        olep_set_decision_bound_ms(kOlepDefaultDecisionBoundMs);
    }
    static Module &module() { return Module::get(); }
    static LogFile &log() { return *module().log; }

    // The first code is taken by the worker and held there.
    void hold_worker_with_code(int n) {
        worker.hold();
        ASSERT_TRUE(olep_send_access_code_event(reader_of(n), 7, 8, 1, code_of(n).c_str()));
        ASSERT_TRUE(eventually([] { return worker.waiting_inside(); }));
    }
};

std::size_t count_since(const LogFile &log, std::size_t mark, const std::string &line) {
    const std::string text = log.since(mark);
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

// Each code exactly once: decided or refused. Gives the refused numbers.
std::set<int> expect_each_code_once(int count) {
    std::lock_guard lock(worker.mutex);
    std::map<int, int> seen;
    for (const std::string &code : worker.decided)
        ++seen[std::stoi(code.substr(6))];
    std::set<int> refused;
    for (int64_t reader : worker.refused) {
        ++seen[static_cast<int>(reader - kFirstReader)];
        refused.insert(static_cast<int>(reader - kFirstReader));
    }
    for (int n = 0; n < count; ++n)
        EXPECT_EQ(seen[n], 1) << "code " << n << (seen[n] == 0 ? " vanished" : " ended twice");
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    return refused;
}

TEST_F(OlepDecisionQueueTest, PastItsBoundNewCodesAreRefusedAtOnceAndTheQueuedOnesDecidedLater) {
    constexpr std::size_t kBound = 8;
    constexpr int kCodes = 20;
    olep_set_decision_queue_bound(kBound);
    const std::size_t mark = log().mark();
    hold_worker_with_code(0);
    std::set<int> turned_away;
    for (int n = 1; n < kCodes; ++n)
        if (!olep_send_access_code_event(reader_of(n), 7, 8, 1, code_of(n).c_str()))
            turned_away.insert(n);
    // The held code counts: it is not decided yet. A code on its way from
    // the codes awaited to the received ones counts in both for a moment
    // (the queue may look one longer, never shorter), so a code may be
    // turned away one early and the next one still taken; never more than
    // the bound is taken, and once it is reached every later code is refused.
    std::set<int> taken;
    for (int n = 1; n < kCodes; ++n)
        if (turned_away.count(n) == 0)
            taken.insert(n);
    EXPECT_LE(taken.size() + 1, kBound) << "the held code and the taken ones";
    EXPECT_GE(taken.size() + 2, kBound) << "at most one code turned away early";
    EXPECT_TRUE(turned_away.empty() || *turned_away.begin() >= static_cast<int>(kBound) - 1);
    for (int n = static_cast<int>(kBound) + 1; n < kCodes; ++n)
        EXPECT_EQ(turned_away.count(n), 1u) << n;
    const std::set<int> expected = turned_away;
    EXPECT_EQ(count_since(log(), mark, ": the decision queue is full\n"), expected.size());
    EXPECT_TRUE(olep_decision_queue_full());

    worker.release();
    ASSERT_TRUE(eventually([] { return worker.ended() == static_cast<std::size_t>(kCodes); }));
    EXPECT_EQ(expect_each_code_once(kCodes), expected);
    EXPECT_FALSE(olep_decision_queue_full());
    // Room again: the next code is taken.
    EXPECT_TRUE(olep_send_access_code_event(reader_of(kCodes), 7, 8, 1, code_of(kCodes).c_str()));
    ASSERT_TRUE(eventually([] { return worker.ended() == static_cast<std::size_t>(kCodes) + 1; }));
}

TEST_F(OlepDecisionQueueTest, ACodeThatWaitedLongerThanTheDecisionBoundIsRefusedNotDecided) {
    constexpr int64_t kBoundMs = 300;
    olep_set_decision_bound_ms(kBoundMs);
    const std::size_t mark = log().mark();
    hold_worker_with_code(0);
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(olep_send_access_code_event(reader_of(n), 7, 8, 1, code_of(n).c_str()));
    // The three are back from the broker and wait behind the held one.
    ASSERT_TRUE(eventually([] { return olep_outbox::codes_waiting() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBoundMs));
    worker.release();
    ASSERT_TRUE(eventually([] { return worker.ended() == 4; }));
    EXPECT_EQ(expect_each_code_once(4), (std::set<int>{1, 2, 3}));
    EXPECT_EQ(count_since(log(), mark, ": not decided within 300 ms\n"), 3u);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(count_since(log(), mark,
                              "Refused code at reader " + std::to_string(reader_of(n)) + ": not decided within 300 ms\n"),
                  1u);
}

// A code of another module's reader is never refused here (its own module
// decides it): it only updates the reader's last code, however long it
// waited.
TEST_F(OlepDecisionQueueTest, AnOtherModulesCodeThatWaitedLongIsStillHandedOn) {
    olep_set_decision_bound_ms(100);
    olep_set_lookup([](int kind, int64_t reader, std::string *module) {
        *module = reader == reader_of(1) ? kOtherModule : kLocalModule;
        return kind == OLEP_OBJECT_READER;
    });
    hold_worker_with_code(0);
    ASSERT_TRUE(olep_send_access_code_event(reader_of(1), 7, 8, 1, code_of(1).c_str()));
    ASSERT_TRUE(eventually([] { return olep_outbox::codes_waiting() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    worker.release();
    ASSERT_TRUE(eventually([] { return worker.ended() == 2; }));
    expect_each_code_once(2);
    {
        std::lock_guard lock(worker.mutex);
        EXPECT_TRUE(worker.refused.empty());
    }
    own_every_reader();
}

} // namespace
