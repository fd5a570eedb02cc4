// Module eventing running for real: its pipes and threads connected to a
// broker of the test's own on a free loopback port, with the broker's
// command-line clients standing in for the other modules of the group.
#include "olep_broker_module.h"


#include <gtest/gtest.h>

#include <libtul/config.h>

#include <future>
#include <string>
#include <vector>

using namespace olep_test;

namespace {

// Lives as long as the process: the configuration keeps its path.

std::mutex state_mutex;
// Rows arrive through the module state sink, which runs on the eventing's side, while a test reads
// them, so both sides take state_mutex.
std::vector<std::string> module_states;
// Atomic because the recorders count up while a test polls the values without a lock. They are
// never reset, so they hold totals for the whole process.
std::atomic<int> reboots{0};
std::atomic<int> restarts{0};

// Gives a copy, so a caller can walk through the rows without holding the lock while new
// heartbeats come in.
std::vector<std::string> stored_module_states() {
    std::lock_guard lock(state_mutex);
    return module_states;
}

// One broker and one running module eventing per test process.
class Module : public BrokerModule<Module> {
  public:
    FakePrograms fakes;
    // Worked out once in the constructor and kept, because SetUp clears the board's recording
    // before each test and the early call would be gone by then.
    bool queued_before_connecting_arrived = false;

    // Sits directly in the directory that ORVO_UCI_ROOT names, which makes it the settings file a
    // time zone command rewrites.
    std::string uci_file() const { return dir.file("system"); }
    std::string init_d() const { return dir.file("init.d"); }

    // Publishes as another module would.
    bool publish(const std::string &topic, const std::string &payload) {
        // Callers give the topic without its prefix: "cmd/output" becomes "/orvo/olep/cmd/output".
        std::vector<std::string> args{"-t", "/orvo/olep/" + topic};
        // With -n the client sends a message of zero length, which is how the empty payload among
        // the checked messages reaches the module.
        if (payload.empty())
            args.push_back("-n");
        else
            args.insert(args.end(), {"-m", payload});
        return mqtt_test::run_tool(broker.tool("mosquitto_pub", args), broker.dir()).has_value();
    }

  private:
    // The constructor is private, so that get() in the base stays the one place that makes a
    // Module.
    friend class BrokerModule<Module>;

    // Sets up everything the eventing reads before its threads start: programs, environment,
    // files, configuration, board and sinks. A step that fails returns early and leaves started
    // false, which SetUp then reports with both logs.
    Module() {
        // Only stand-ins can run, whatever a message asks for.
        fakes.add("date");
        fakes.add("hwclock");
        fakes.add("reboot");
        std::filesystem::create_directories(init_d());
        // The service script goes into init.d, where ORVO_INIT_D_DIR points, and not beside the
        // programs found through PATH.
        fakes.add("system", 0, init_d());
        ::setenv("PATH", fakes.bin().c_str(), 1);
        ::setenv("ORVO_INIT_D_DIR", init_d().c_str(), 1);
        ::setenv("ORVO_UCI_ROOT", dir.path().c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        // There is no zonename option at first, so the time zone test can see that one gets added.
        std::ofstream(uci_file()) << "config system\n\toption hostname 'OpenWrt'\n\toption timezone 'UTC'\n";
        if (!prepare())
            return;

        // Installed before the eventing starts, so that the switch queued ahead of the connection
        // is recorded too.
        RecordingBoard::instance().install();
        olep_set_module_state_sink([](const char *m, int64_t c, int s, int64_t t, int64_t i) {
            std::lock_guard lock(state_mutex);
            module_states.push_back(std::string(m) + " " + std::to_string(c) + " " + std::to_string(s) + " " +
                                    std::to_string(t) + " " + std::to_string(i));
        });
        // Replaces the reboot and restart actions only. Clock and time zone commands take their
        // real path, down to the fake programs and the settings file.
        olep_system_actions recorders;
        recorders.reboot = [] { ++reboots; };
        recorders.restart = [] { ++restarts; };
        olep_set_system_actions(recorders);
        // Eventing starts before the broker, as when the group messaging
        // daemon comes up late: what is queued meanwhile waits for it.
        if (!olep_start())
            return;
        // The broker is not listening yet at this point. The command has to survive the wait and
        // come back as a switch of output 4, which is looked for below.
        olep_send_output_command(kLocalModule, 4, OLEP_OUTPUT_SET, true, 0);
        if (!broker.start())
            return;
        started = log->eventually_contains("Grouptalk connected and subscribed to OLEP\n");
        // Looked for only when the connection came up; without it the flag stays false and no time
        // goes into waiting for the switch.
        queued_before_connecting_arrived = started && eventually([] {
            for (const BoardCall &call : RecordingBoard::instance().switches())
                if (call == BoardCall{"set", 4, true, 0})
                    return true;
            return false;
        });
    }
};

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// calls its TearDown after the last test; the variable exists just to make the registration
// happen.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new BrokerModuleEnvironment<Module>);

// The tests share one module, one broker and one log that keeps growing. Counts over the whole log
// therefore depend on the tests running in the order they are written, and a test that needs new
// lines only takes a mark first.
class OlepBrokerTest : public ::testing::Test {
  protected:
    // The first call to module() in the process builds the module, so a failed start shows up
    // here, in each test, with the text of both logs.
    void SetUp() override {
        ASSERT_TRUE(module().started) << module().log->text() << module().broker.log();
        RecordingBoard::instance().clear();
    }
    static Module &module() { return Module::get(); }
    static LogFile &log() { return *module().log; }
    // Port 9 and true give {"m":"<module_id>","i":9,"a":1,"s":true,"t":0}. Action 1 is recorded by
    // the board as "set".
    static std::string output_command(const char *module_id, int port, bool state) {
        return std::string("{\"m\":\"") + module_id + "\",\"i\":" + std::to_string(port) +
               ",\"a\":1,\"s\":" + (state ? "true" : "false") + ",\"t\":0}";
    }
    // Polls until the exact call turns up and passes over other calls, so a test that must rule
    // out extra switches also compares the whole list or its size.
    static bool switched(int port, bool state) {
        return eventually([&] {
            for (const BoardCall &call : RecordingBoard::instance().switches())
                if (call == BoardCall{"set", port, state, 0})
                    return true;
            return false;
        });
    }
};

TEST_F(OlepBrokerTest, TheFirstConnectionLogsNoConnectionError) {
    // Holds while no reconnection has been logged, so this test has to run before the one that
    // restarts the broker and expects two.
    EXPECT_EQ(log().count("Grouptalk connected and subscribed to OLEP\n"), 1u);
    EXPECT_FALSE(log().contains("Grouptalk connection error"));
    // All the topics, in their order, as the broker saw them.
    EXPECT_TRUE(module().broker.log_contains("/orvo/olep/rsp/iocmd"));
    // Copied after the last topic of the list has been found, so the subscriptions before it are
    // in the copy as well.
    const std::string broker_log = module().broker.log();
    std::size_t at = 0;
    for (const char *topic : {"/orvo/olep/cmd/output", "/orvo/olep/cmd/passage", "/orvo/olep/cmd/io",
                              "/orvo/olep/cmd/set_timezone", "/orvo/olep/cmd/set_datetime", "/orvo/olep/cmd/print_test",
                              "/orvo/olep/evt/accesscode", "/orvo/olep/evt/barcode", "/orvo/olep/evt/input",
                              "/orvo/olep/evt/output", "/orvo/olep/evt/hb", "/orvo/olep/rqt/input",
                              "/orvo/olep/rqt/output", "/orvo/olep/rqt/reboot", "/orvo/olep/rqt/restart_acs",
                              "/orvo/olep/rsp/input", "/orvo/olep/rsp/output", "/orvo/olep/rsp/passagecmd",
                              "/orvo/olep/rsp/iocmd"}) {
        // Each search starts where the previous topic was found, which makes a topic out of order
        // fail. The tab and the QoS text pin the whole name, so "cmd/io" cannot match inside a
        // longer topic.
        at = broker_log.find(std::string("\t") + topic + " (QoS 0)", at);
        EXPECT_NE(at, std::string::npos) << topic << "\n" << broker_log;
        if (at == std::string::npos)
            break;
    }
}

TEST_F(OlepBrokerTest, WhatIsQueuedBeforeTheFirstConnectionIsSentOnceConnected) {
    EXPECT_TRUE(module().queued_before_connecting_arrived) << log().text();
}

TEST_F(OlepBrokerTest, AnOwnOutputCommandIsCarriedOutWhenItComesBack) {
    // Handled in the order sent: when the second is done, the first was
    // looked at and left alone.
    olep_send_output_command(kOtherModule, 2, OLEP_OUTPUT_SET, true, 0);
    olep_send_output_command(kLocalModule, 3, OLEP_OUTPUT_SET, true, 0);
    ASSERT_TRUE(switched(3, true));
    // Compares the complete list, so a switch of output 2 for the other module would fail the
    // test.
    EXPECT_EQ(RecordingBoard::instance().switches(), (std::vector<BoardCall>{{"set", 3, true, 0}}));
}

TEST_F(OlepBrokerTest, MessagesFromOtherModulesAreCheckedOneByOne) {
    struct Case {
        const char *topic;
        std::string payload;
        const char *line;
    };
    const std::string m = std::string("\"m\":\"") + kLocalModule + "\"";
    // Each entry breaks one rule: an action or type out of range, a missing key, or text that does
    // not parse. For "not json" just the start of the log line is compared.
    const std::vector<Case> cases = {
        {"cmd/output", "{" + m + ",\"i\":1,\"a\":4,\"s\":true,\"t\":0}", "Malformed OLEP output action command\n"},
        {"cmd/output", "{" + m + ",\"a\":1,\"s\":true,\"t\":0}", "Malformed OLEP output action command\n"},
        {"evt/accesscode", "{" + m + ",\"r\":\"1\",\"z\":\"1\",\"p\":\"2\",\"t\":3,\"c\":\"x\"}",
         "Malformed OLEP access code event\n"},
        {"evt/barcode", "{" + m + ",\"r\":\"1\",\"z\":\"1\",\"p\":\"2\",\"t\":6,\"c\":\"x\"}",
         "Malformed OLEP barcode event\n"},
        {"evt/barcode", "{" + m + ",\"r\":\"1\",\"z\":\"1\",\"p\":\"2\",\"t\":25,\"c\":\"x\"}",
         "Malformed OLEP barcode event\n"},
        {"rqt/input", "{\"i\":2}", "Malformed OLEP input state request\n"},
        {"cmd/output", "not json", "RX JSON is invalid ("},
        {"cmd/output", "", "RX JSON is invalid (3): unexpected end of data\n"},
        {"cmd/passage", "{\"p\":\"1\",\"a\":13," + m + ",\"i\":1,\"o\":1,\"s\":true,\"t\":0}",
         "Invalid passage action in OLEP passage action\n"},
    };
    int port = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        const std::size_t mark = log().mark();
        RecordingBoard::instance().clear();
        ASSERT_TRUE(module().publish(c.topic, c.payload));
        // A good command follows each bad one. Messages are handled in order, so once its output
        // has switched the bad one has been dealt with, and the log can be read without further
        // waiting.
        ASSERT_TRUE(module().publish("cmd/output", output_command(kLocalModule, port, true)));
        EXPECT_TRUE(switched(port, true));
        EXPECT_NE(log().since(mark).find(c.line), std::string::npos) << log().since(mark);
        EXPECT_EQ(RecordingBoard::instance().switches().size(), 1u);
        // Runs through the board outputs 1 to 15 and then back to 1, so that neighbouring cases
        // wait for different outputs.
        port = port % 15 + 1;
    }
}

TEST_F(OlepBrokerTest, AStateRequestIsAnsweredByTheOtherModule) {
    // The other module: waits for the request and answers it.
    const std::string seen = module().dir.file("request.txt");
    // The client ends after one message (-C 1) or after five seconds (-W 5), and -v puts the topic
    // in front of the payload in the output file.
    mqtt_test::Process listener(module().broker.tool("mosquitto_sub", {"-i", "other-module", "-C", "1", "-W", "5",
                                                                       "-v", "-t", "/orvo/olep/rqt/output"}),
                                seen, module().dir.file("request.err"));
    // The subscription must be in place before the request goes out, since the broker does not
    // keep the message for a client that subscribes later.
    ASSERT_TRUE(module().broker.log_contains("Received SUBSCRIBE from other-module"));
    // The request blocks until its answer comes, so it runs on a thread of its own while this one
    // plays the other module. It gives up after about a second, and the answer has to be published
    // within that time.
    auto request = std::async(std::launch::async, [] {
        bool state = false;
        const bool ok = olep_request_io_state(kOtherModule, 4, true, true, &state);
        return std::make_pair(ok, state);
    });
    ASSERT_EQ(listener.wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(read_text(seen), std::string("/orvo/olep/rqt/output { \"m\": \"") + kOtherModule + "\", \"i\": 4 }\n");
    ASSERT_TRUE(module().publish("rsp/output", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":4,\"s\":true}"));
    const auto [ok, state] = request.get();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(state);
}

TEST_F(OlepBrokerTest, AStateRequestToAModuleThatIsOfflineTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    // Starts as true, so the false checked below must have been written by the failed call.
    bool state = true;
    EXPECT_FALSE(olep_request_io_state(kOtherModule, 5, false, true, &state));
    EXPECT_FALSE(state);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_TRUE(log().contains(std::string("Timed out while requesting the state of input ") + kOtherModule + ":5\n"));
}

TEST_F(OlepBrokerTest, OurOwnStateRequestIsAnsweredFromTheBoard) {
    RecordingBoard::instance().set_input(6, true);
    bool state = false;
    EXPECT_TRUE(olep_request_io_state(kLocalModule, 6, false, true, &state));
    EXPECT_TRUE(state);
}

TEST_F(OlepBrokerTest, AfterTheBrokerRestartsTheModuleReconnectsAndSubscribesAgain) {
    // The first connection already logged the line awaited below; searching from the mark finds
    // the new one.
    const std::size_t mark = log().mark();
    module().broker.stop();
    ASSERT_TRUE(log().eventually_contains("Grouptalk connection error: ", mark));
    ASSERT_TRUE(module().broker.start());
    ASSERT_TRUE(log().eventually_contains("Grouptalk connected and subscribed to OLEP\n", mark));
    EXPECT_EQ(log().count("Grouptalk connected and subscribed to OLEP\n"), 2u);
    // Checks both directions after the restart: a message from outside needs the renewed
    // subscription, and the module's own command needs its sending side to work again.
    ASSERT_TRUE(module().publish("cmd/output", output_command(kLocalModule, 9, true)));
    EXPECT_TRUE(switched(9, true));
    olep_send_output_command(kLocalModule, 10, OLEP_OUTPUT_SET, true, 0);
    EXPECT_TRUE(switched(10, true));
}

TEST_F(OlepBrokerTest, RebootAndRestartRequestsAreCarriedOut) {
    ASSERT_TRUE(module().publish("rqt/reboot", "{}"));
    ASSERT_TRUE(module().publish("rqt/restart_acs", "{}"));
    EXPECT_TRUE(eventually([] { return reboots == 1 && restarts == 1; }));
}

TEST_F(OlepBrokerTest, DateAndTimeCommandsSetTheClockThroughTheSystemPrograms) {
    module().fakes.clear();
    olep_send_datetime_command(1718454896);
    // 1718454896 is 12:34:56 on 15 June 2024 in UTC, and the constructor sets TZ to UTC, so the
    // logged time does not depend on the machine.
    ASSERT_TRUE(log().eventually_contains("New date and time set to 15/06/2024 12:34:56\n"));
    EXPECT_EQ(module().fakes.calls(), (std::vector<std::string>{"date -u -s @1718454896", "hwclock -w"}));
}

TEST_F(OlepBrokerTest, TimeZoneCommandsRewriteTheSettingsAndRestartTheService) {
    module().fakes.clear();
    olep_send_timezone_command("EST5EDT,M3.2.0,M11.1.0", "America/New York");
    ASSERT_TRUE(log().eventually_contains("Timezone set to 'EST5EDT,M3.2.0,M11.1.0' with zone name 'America/New York'\n"));
    EXPECT_EQ(module().fakes.calls(), (std::vector<std::string>{"system restart"}));
    // The hostname line stays, the timezone value is replaced in place and zonename is added after
    // it. The space in the zone name is kept as sent.
    EXPECT_EQ(read_text(module().uci_file()), "config system\n\toption hostname 'OpenWrt'\n"
                                              "\toption timezone 'EST5EDT,M3.2.0,M11.1.0'\n"
                                              "\toption zonename 'America/New York'\n");
}

TEST_F(OlepBrokerTest, TheHeartbeatCarriesTheUpdateStatusToEveryModule) {
    // The four numbers are those prepare() wrote to ota.ipc, in the order the sink receives them:
    // current version, state, target version, steps.
    const std::string expected = std::string(kLocalModule) + " 1700000001 7 1700000002 3";
    // The worker's first run at the start may go before the connection is
    // up, and is lost then; the next one is ten seconds later.
    olep_heartbeat_once();
    // The heartbeat travels through the broker and back to this module's own sink, so it is polled
    // for. Earlier heartbeats may have left equal rows, and one match is enough.
    EXPECT_TRUE(eventually([&] {
        for (const std::string &state : stored_module_states())
            if (state == expected)
                return true;
        return false;
    }));
}

} // namespace
