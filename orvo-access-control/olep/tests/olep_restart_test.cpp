// Module eventing while its broker goes away: killed, replaced by one that
// never answers, stopped for longer than a code may wait. Every code read
// here must end decided (its copy came back from the broker) or refused at
// its reader with a log line, never both and never neither.
#include "olep_broker_module.h"

#include "olep/olep_outbox.h"

#include <gtest/gtest.h>

#include <libtul/config.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace olep_test;

namespace {


// What became of each code: the decision's entrance or the refusal.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> decided; // code texts, in the order decided
    std::vector<int64_t> refused;     // readers, in the order refused
    std::vector<std::string> module_states;

    void clear() {
        std::lock_guard lock(mutex);
        decided.clear();
        refused.clear();
    }
    std::vector<std::string> decided_codes() {
        std::lock_guard lock(mutex);
        return decided;
    }
    std::vector<int64_t> refused_readers() {
        std::lock_guard lock(mutex);
        return refused;
    }
    std::vector<std::string> states() {
        std::lock_guard lock(mutex);
        return module_states;
    }
};
Outcomes outcomes;

// Every code of these tests is read at its own reader, so that a refusal
// (which names only the reader) tells which code it was.
constexpr int64_t kFirstReader = 100000;
int64_t reader_of(int n) { return kFirstReader + n; }
std::string code_of(int n) { return "badge-" + std::to_string(n); }
int number_of_reader(int64_t reader) { return static_cast<int>(reader - kFirstReader); }
int number_of_code(const std::string &code) { return std::stoi(code.substr(6)); }

class Module : public BrokerModule<Module> {
  public:

    void send_code(int n) { olep_send_access_code_event(reader_of(n), 7, 8, 1, code_of(n).c_str()); }

  private:
    friend class BrokerModule<Module>;

    Module() {
        if (!prepare())
            return;
        own_every_reader();
        olep_set_module_state_sink([](const char *m, int64_t, int, int64_t, int64_t) {
            std::lock_guard lock(outcomes.mutex);
            outcomes.module_states.push_back(m);
        });
        olep_hooks hooks{};
        hooks.access_code = [](int64_t, int64_t, int64_t, int, const char *code) {
            std::lock_guard lock(outcomes.mutex);
            outcomes.decided.push_back(code);
        };
        hooks.code_refused = [](int64_t reader) {
            std::lock_guard lock(outcomes.mutex);
            outcomes.refused.push_back(reader);
        };
        olep_set_hooks(hooks);
        // The daemon's order: the eventing starts, then the board layer
        // reads the identity that gives the module id.
        if (!olep_start())
            return;
        if (!broker.start())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RecordingBoard::instance().install();
        started = log->eventually_contains("Grouptalk connected and subscribed to OLEP\n");
    }
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new BrokerModuleEnvironment<Module>);

// A broker that takes the connection and reads, and never answers.
class SilentBroker {
  public:
    explicit SilentBroker(int port) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::listen(listener_.get(), 4) == 0;
        if (listening_)
            thread_ = std::thread([this] { run(); });
    }
    ~SilentBroker() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool listening() const { return listening_; }
    std::size_t bytes_read() const { return read_.load(); }

  private:
    void run() {
        std::vector<tul::UniqueFd> accepted;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
            for (const tul::UniqueFd &fd : accepted)
                fds.push_back({fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                accepted.emplace_back(::accept(listener_.get(), nullptr, nullptr));
            char chunk[4096];
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) {
                    const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (got > 0)
                        read_ += static_cast<std::size_t>(got);
                }
        }
    }
    tul::UniqueFd listener_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> read_{0};
    std::thread thread_;
};

class OlepRestartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(module().started) << module().log->text() << module().broker.log();
        outcomes.clear();
        olep_set_decision_bound_ms(kOlepDefaultDecisionBoundMs);
    }
    void TearDown() override {
        // The next test starts on a healthy link.
        if (!broker_running_)
            bring_broker_back();
        EXPECT_TRUE(connected_since(back_mark_));
        olep_set_decision_bound_ms(kOlepDefaultDecisionBoundMs);
        olep_set_decision_queue_bound(0);
    }
    static Module &module() { return Module::get(); }
    static LogFile &log() { return *module().log; }

    bool connected_since(std::size_t mark) {
        return log().eventually_contains("Grouptalk connected and subscribed to OLEP\n", mark,
                                         std::chrono::milliseconds(8000));
    }
    // Stops the broker and waits until the module has noticed.
    void take_broker_away(bool crash) {
        const std::size_t mark = log().mark();
        if (crash)
            module().broker.kill();
        else
            module().broker.stop();
        broker_running_ = false;
        ASSERT_TRUE(log().eventually_contains("Grouptalk connection error: ", mark));
    }
    void bring_broker_back() {
        back_mark_ = log().mark();
        ASSERT_TRUE(module().broker.start());
        broker_running_ = true;
    }

    bool broker_running_ = true;
    std::size_t back_mark_ = 0;
};

// Each code exactly once: decided or refused. Gives the refused numbers.
std::set<int> expect_each_code_once(int count) {
    std::map<int, int> seen;
    for (const std::string &code : outcomes.decided_codes())
        ++seen[number_of_code(code)];
    std::set<int> refused;
    for (int64_t reader : outcomes.refused_readers()) {
        ++seen[number_of_reader(reader)];
        refused.insert(number_of_reader(reader));
    }
    for (int n = 0; n < count; ++n)
        EXPECT_EQ(seen[n], 1) << "code " << n << (seen[n] == 0 ? " vanished" : " ended twice");
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
    return refused;
}

TEST_F(OlepRestartTest, TheFirstHeartbeatWaitsForTheModuleId) {
    // The worker ran at the start, before the module id was known; its
    // heartbeat went out once the id was there, not ten seconds later.
    EXPECT_TRUE(eventually([] { return !outcomes.states().empty(); }, std::chrono::milliseconds(3000)));
    for (const std::string &module_id : outcomes.states())
        EXPECT_EQ(module_id, kLocalModule);
    // And a heartbeat without the id is never sent.
    hal_set_board("", hal_board_ops{});
    const std::size_t before = outcomes.states().size();
    olep_heartbeat_once();
    EXPECT_TRUE(log().contains("No heartbeat before the local module id is known\n"));
    RecordingBoard::instance().install();
    olep_heartbeat_once();
    EXPECT_TRUE(eventually([&] { return outcomes.states().size() > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string &module_id : outcomes.states())
        EXPECT_EQ(module_id, kLocalModule);
}

TEST_F(OlepRestartTest, CodesReadWhileTheBrokerIsKilledAndRestartedAreDecidedOrRefused) {
    // About 200 codes a second; the broker dies by kill -9 after one second
    // and is back a second later.
    constexpr int kCodes = 600;
    const std::size_t mark = log().mark();
    std::thread reader([] {
        for (int n = 0; n < kCodes; ++n) {
            module().send_code(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    module().broker.kill();
    broker_running_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    bring_broker_back();
    reader.join();
    ASSERT_TRUE(eventually(
        [] { return outcomes.decided_codes().size() + outcomes.refused_readers().size() >= kCodes; },
        std::chrono::milliseconds(10000)))
        << outcomes.decided_codes().size() << " decided, " << outcomes.refused_readers().size() << " refused\n"
        << log().since(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::set<int> refused = expect_each_code_once(kCodes);
    const std::string since = log().since(mark);
    std::size_t refusal_lines = 0;
    for (std::size_t at = since.find("Refused code at reader "); at != std::string::npos;
         at = since.find("Refused code at reader ", at + 1))
        ++refusal_lines;
    EXPECT_EQ(refusal_lines, refused.size());
    for (int n : refused)
        EXPECT_NE(since.find("Refused code at reader " + std::to_string(reader_of(n)) + ":"), std::string::npos);
    // In the order read, and what was read while the broker was away went
    // out once it was back (within the decision bound, nothing needed
    // refusing on this machine).
    const std::vector<std::string> decided = outcomes.decided_codes();
    for (std::size_t i = 1; i < decided.size(); ++i)
        EXPECT_LT(number_of_code(decided[i - 1]), number_of_code(decided[i])) << "at " << i;
    EXPECT_GT(decided.size(), static_cast<std::size_t>(kCodes * 9 / 10)) << since;
    EXPECT_NE(since.find("Grouptalk connected and subscribed to OLEP\n"), std::string::npos);
}

TEST_F(OlepRestartTest, ABrokerThatNeverAnswersIsNoConnection) {
    olep_set_decision_bound_ms(800);
    take_broker_away(false);
    SilentBroker silent(module().broker.port());
    ASSERT_TRUE(silent.listening());
    const std::size_t mark = log().mark();
    // The module has connected and written its CONNECT and subscriptions.
    ASSERT_TRUE(eventually([&] { return silent.bytes_read() > 0; }));
    module().send_code(1);
    ASSERT_TRUE(eventually([] { return !outcomes.refused_readers().empty(); }, std::chrono::milliseconds(3000)))
        << log().since(mark);
    EXPECT_EQ(outcomes.refused_readers(), std::vector<int64_t>{reader_of(1)});
    const std::string since = log().since(mark);
    EXPECT_EQ(since.find("Grouptalk connected"), std::string::npos) << since;
    EXPECT_NE(since.find("Refused code at reader " + std::to_string(reader_of(1)) +
                         ": grouptalk did not take it within 800 ms\n"),
              std::string::npos)
        << since;
}

TEST_F(OlepRestartTest, CodesThatWaitTooLongOrFindTheQueueFullAreRefusedAndNeverDecided) {
    olep_set_decision_bound_ms(1500);
    // The send queue's own bound, not the decision queue's, is tried here.
    olep_set_decision_queue_bound(2 * olep_outbox::kMaxMessages);
    take_broker_away(false);
    const std::size_t mark = log().mark();
    RecordingBoard::instance().clear();
    // Waits for the broker and is carried out once it is back.
    olep_send_output_command(kLocalModule, 5, OLEP_OUTPUT_SET, true, 0);
    constexpr int kOverflow = 40;
    const int codes = static_cast<int>(olep_outbox::kMaxMessages - olep_outbox::queued_count()) + kOverflow;
    for (int n = 0; n < codes; ++n)
        module().send_code(n);
    // The queue was full for the last ones, at once.
    std::set<int> full;
    for (int64_t reader : outcomes.refused_readers())
        full.insert(number_of_reader(reader));
    EXPECT_EQ(full.size(), static_cast<std::size_t>(kOverflow));
    if (!full.empty()) {
        EXPECT_EQ(*full.begin(), codes - kOverflow);
    }
    EXPECT_EQ(log().count(": the OLEP send queue is full\n"), static_cast<std::size_t>(kOverflow));
    olep_send_output_command(kLocalModule, 6, OLEP_OUTPUT_SET, true, 0);
    EXPECT_TRUE(log().contains("Dropped '/orvo/olep/cmd/output': the OLEP send queue is full\n"));

    // The others are refused once they have waited too long.
    ASSERT_TRUE(eventually([&] { return outcomes.refused_readers().size() == static_cast<std::size_t>(codes); },
                           std::chrono::milliseconds(4000)))
        << outcomes.refused_readers().size();
    EXPECT_EQ(log().count(": grouptalk did not take it within 1500 ms\n"),
              static_cast<std::size_t>(codes - kOverflow));
    bring_broker_back();
    ASSERT_TRUE(connected_since(mark));
    ASSERT_TRUE(eventually([] {
        for (const BoardCall &call : RecordingBoard::instance().switches())
            if (call == BoardCall{"set", 5, true, 0})
                return true;
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(outcomes.decided_codes().empty());
    expect_each_code_once(codes);
}

} // namespace
