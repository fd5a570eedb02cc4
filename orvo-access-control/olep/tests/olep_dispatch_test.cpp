// Messages as the receive dispatcher hands them over, handled directly: the
// checks of each topic with their log lines, what reaches the board, the
// hooks and the answers, and the I/O cache with its waiting requests.
#include "olep_test_support.h"

#include <gtest/gtest.h>

#include <libmdbp/uid.h>
#include <libtul/config.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

using namespace olep_test;

namespace {

// One reader and one printer belong to this module and one of each to the other, as test_lookup
// answers. Ids outside these four, such as 55, 56 and 123 in the refused messages, are unknown.
constexpr int64_t kReader = 7001;
constexpr int64_t kOtherReader = 7002;
constexpr int64_t kLocalPrinter = 8001;
constexpr int64_t kOtherPrinter = 8002;

// Every hook call, in order, as text.
std::mutex hook_mutex;
// Guarded by hook_mutex. All hooks and the clock and time zone recorders write to this one list,
// so a test can check the order between different hooks.
std::vector<std::string> hook_calls;
// What the io_state_change hook returns for an input. A value other than 0 is the id the
// dispatcher then passes to the armed and condition hooks; with 0 those two are not called.
int64_t input_connection = 0;

void record(const std::string &call) {
    std::lock_guard lock(hook_mutex);
    hook_calls.push_back(call);
}

std::vector<std::string> recorded() {
    std::lock_guard lock(hook_mutex);
    return hook_calls;
}

std::string b(bool value) { return value ? "1" : "0"; }

// Each hook adds one line: a short name, then its arguments in order, separated by spaces and with
// flags as 1 or 0. An I/O action done gives "io_done 998877 3 <module> 6 0". The expected texts in
// the tests depend on this form. Hooks not assigned here stay empty, as h is value-initialised.
olep_hooks recording_hooks() {
    olep_hooks h{};
    h.passage_input_change = [](const char *m, int i, bool s) {
        record("passage_input " + std::string(m) + " " + std::to_string(i) + " " + b(s));
    };
    h.passage_action_executed = [](int64_t p, int a, const char *m) {
        record("passage_done " + std::to_string(p) + " " + std::to_string(a) + " " + m);
    };
    h.io_state_change = [](const char *m, int i, int type, bool s) -> int64_t {
        record("io_state " + std::string(m) + " " + std::to_string(i) + " " + std::to_string(type) + " " + b(s));
        // Type 2 is an input and type 1 an output, as the recorded changes show. Outputs get 0
        // whatever input_connection holds.
        return type == 2 ? input_connection : 0;
    };
    h.io_action_executed = [](int64_t d, int a, const char *m, int i, bool s) {
        record("io_done " + std::to_string(d) + " " + std::to_string(a) + " " + m + " " + std::to_string(i) + " " +
               b(s));
    };
    h.reader_armed_change = [](int64_t d, bool s) { record("armed " + std::to_string(d) + " " + b(s)); };
    h.printer_condition_change = [](int64_t d, bool s) { record("condition " + std::to_string(d) + " " + b(s)); };
    h.access_code = [](int64_t r, int64_t z, int64_t p, int t, const char *c) {
        record("code " + std::to_string(r) + " " + std::to_string(z) + " " + std::to_string(p) + " " +
               std::to_string(t) + " " + c);
    };
    h.barcode = [](int64_t r, int64_t z, int64_t p, int t, const char *c) {
        record("barcode " + std::to_string(r) + " " + std::to_string(z) + " " + std::to_string(p) + " " +
               std::to_string(t) + " " + c);
    };
    h.print_test = [](int64_t p) { record("print_test " + std::to_string(p)); };
    return h;
}

// Kind and id have to match together, so a reader's id asked for as a printer is unknown. For an
// unknown object it returns false and leaves module_id as it was.
bool test_lookup(int kind, int64_t id, std::string *module_id) {
    if (kind == OLEP_OBJECT_READER && (id == kReader || id == kOtherReader)) {
        *module_id = id == kReader ? kLocalModule : kOtherModule;
        return true;
    }
    if (kind == OLEP_OBJECT_PRINTER && (id == kLocalPrinter || id == kOtherPrinter)) {
        *module_id = id == kLocalPrinter ? kLocalModule : kOtherModule;
        return true;
    }
    return false;
}

// Kept apart from hook_calls because heartbeats go through the module state sink and not through a
// hook.
std::vector<std::string> module_states;
void record_module_state(const char *m, int64_t c, int s, int64_t t, int64_t i) {
    module_states.push_back(std::string(m) + " " + std::to_string(c) + " " + std::to_string(s) + " " +
                            std::to_string(t) + " " + std::to_string(i));
}

std::atomic<int> reboots{0};
std::atomic<int> restarts{0};

// Works without a broker: handle() passes a message straight to the handler, RecordingBoard
// records what is switched, SentMessages keeps what would go out, and the hooks write their lines.
// A test calls handle() and then compares these records.
class OlepDispatchTest : public ::testing::Test {
  protected:
    // The board, hooks, lookup, sink and system actions belong to the process and not to the
    // fixture, so they are all put in place again for each test and the recorded results start
    // empty.
    void SetUp() override {
        log_ = std::make_unique<LogFile>(dir_.file("olep.log"));
        RecordingBoard::instance().install();
        SentMessages::instance().capture();
        olep_set_hooks(recording_hooks());
        olep_set_lookup(test_lookup);
        olep_set_module_state_sink(record_module_state);
        olep_system_actions recorders;
        recorders.reboot = [] { ++reboots; };
        recorders.restart = [] { ++restarts; };
        // Clock and time zone changes are recorded here as text; no program runs and no settings
        // file is written.
        recorders.set_datetime = [](int64_t seconds) { record("datetime " + std::to_string(seconds)); };
        recorders.apply_timezone = [](const char *t, const char *z) {
            record("timezone " + std::string(t) + " " + z);
        };
        olep_set_system_actions(recorders);
        // The cache outlives a test. Without this, a state learnt in one test could answer a
        // request in the next.
        olep_io_cache_clear();
        {
            std::lock_guard lock(hook_mutex);
            hook_calls.clear();
        }
        input_connection = 0;
        module_states.clear();
        reboots = 0;
        restarts = 0;
    }
    // Takes the recorders out again, so that tests of other fixtures in this program do not run
    // into them.
    void TearDown() override {
        SentMessages::instance().release();
        olep_set_hooks({});
        olep_set_lookup(nullptr);
        olep_set_module_state_sink(nullptr);
        olep_set_system_actions({});
    }

    // Takes the topic without its prefix and passes the payload with its length, so an empty
    // string arrives as a message of length 0. The checks that follow a call read the results at
    // once, with no polling.
    static void handle(const std::string &topic, const std::string &payload) {
        olep_handle_message(("/orvo/olep/" + topic).c_str(), payload.data(), payload.size());
    }
    // Builds the id's JSON form with the library's own function, so the tests do not fix that form
    // themselves. The text belongs to the JSON object and is copied before json_object_put
    // releases it.
    static std::string uid(int64_t id) {
        json_object *o = mdbp_uid_to_json_obj(id);
        std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
        json_object_put(o);
        return text;
    }
    // Port 1, action 1 and true give {"m":"<local module>","i":1,"a":1,"s":true,"t":0}; the time
    // is 0 unless a test passes one.
    static std::string local_output(int port, int action, bool state, int time = 0) {
        return std::string("{\"m\":\"") + kLocalModule + "\",\"i\":" + std::to_string(port) +
               ",\"a\":" + std::to_string(action) + ",\"s\":" + (state ? "true" : "false") +
               ",\"t\":" + std::to_string(time) + "}";
    }

    // Declared before log_, so it is destroyed after it: the log file is closed before its
    // directory goes.
    TempDir dir_;
    std::unique_ptr<LogFile> log_;
};

// One message the handlers must refuse, the line it logs, and that nothing
// happens.
struct Refused {
    const char *topic;
    std::string payload;
    // Searched for as a part of the new log text, so an entry can give just the start of a line
    // where the rest is not fixed.
    const char *line;
};

TEST_F(OlepDispatchTest, RefusedMessagesLogTheirLineAndTheNextMessageIsStillHandled) {
    const std::string m = std::string("\"m\":\"") + kLocalModule + "\"";
    // Uses a reader the lookup knows, so the code events that carry it are refused for their type
    // or a missing key and not for an unknown reader.
    const std::string r = "\"r\":" + uid(kReader);
    // Each message has one fault: a missing key, a value out of range, an unknown id, broken JSON
    // or an unknown topic. In passage and I/O commands "a" is checked as the owner's action and
    // "o" as the output action, so a bad "o" gives the output command's line. The last entry
    // carries a good payload, which shows that a topic is compared as it stands, without resolving
    // "..".
    const std::vector<Refused> cases = {
        {"cmd/output", "{" + m + ",\"i\":1,\"a\":4,\"s\":true,\"t\":0}", "Malformed OLEP output action command\n"},
        {"cmd/output", "{" + m + ",\"i\":1,\"a\":0,\"s\":true,\"t\":0}", "Malformed OLEP output action command\n"},
        {"cmd/output", "{" + m + ",\"i\":1,\"a\":1,\"s\":true}", "Malformed OLEP output action command\n"},
        {"cmd/output", "[1,2,3]", "Malformed OLEP output action command\n"},
        {"cmd/passage", "{\"p\":\"1\",\"a\":1," + m + ",\"i\":1,\"o\":1,\"s\":true}",
         "Malformed OLEP passage action command\n"},
        {"cmd/passage", "{\"p\":\"1\",\"a\":13," + m + ",\"i\":1,\"o\":1,\"s\":true,\"t\":0}",
         "Invalid passage action in OLEP passage action\n"},
        {"cmd/passage", "{\"p\":\"1\",\"a\":1," + m + ",\"i\":1,\"o\":4,\"s\":true,\"t\":0}",
         "Malformed OLEP output action command\n"},
        {"cmd/io", "{\"d\":\"1\",\"a\":1," + m + ",\"i\":1,\"s\":true,\"t\":0}", "Malformed OLEP I/O command\n"},
        {"cmd/io", "{\"d\":\"1\",\"a\":5," + m + ",\"i\":1,\"o\":1,\"s\":true,\"t\":0}",
         "Invalid I/O action in OLEP I/O command\n"},
        {"cmd/io", "{\"d\":\"1\",\"a\":1," + m + ",\"i\":1,\"o\":0,\"s\":true,\"t\":0}",
         "Malformed OLEP output action command\n"},
        {"cmd/set_timezone", "{\"t\":\"UTC\"}", "Malformed OLEP timezone set command\n"},
        {"cmd/set_datetime", "{}", "Malformed OLEP datetime set command\n"},
        {"cmd/print_test", "{}", "Malformed OLEP print test command\n"},
        {"cmd/print_test", "{\"p\":\"123\"}", "Print test command for unknown printer: 123\n"},
        {"evt/accesscode", "{" + m + "," + r + ",\"z\":\"1\",\"p\":\"2\",\"t\":3,\"c\":\"x\"}",
         "Malformed OLEP access code event\n"},
        {"evt/accesscode", "{" + m + "," + r + ",\"z\":\"1\",\"p\":\"2\",\"t\":1}", "Malformed OLEP access code event\n"},
        {"evt/accesscode", "{" + m + ",\"r\":\"55\",\"z\":\"1\",\"p\":\"2\",\"t\":1,\"c\":\"x\"}",
         "Received code from unknown reader: 55\n"},
        {"evt/barcode", "{" + m + "," + r + ",\"z\":\"1\",\"p\":\"2\",\"t\":6,\"c\":\"x\"}",
         "Malformed OLEP barcode event\n"},
        {"evt/barcode", "{" + m + "," + r + ",\"z\":\"1\",\"p\":\"2\",\"t\":25,\"c\":\"x\"}",
         "Malformed OLEP barcode event\n"},
        {"evt/barcode", "{" + m + "," + r + ",\"z\":\"1\",\"p\":\"2\",\"t\":-1,\"c\":\"x\"}",
         "Malformed OLEP barcode event\n"},
        {"evt/barcode", "{" + m + ",\"r\":\"56\",\"z\":\"1\",\"p\":\"2\",\"t\":0,\"c\":\"x\"}",
         "Received barcode from unknown reader: 56\n"},
        {"evt/input", "{" + m + ",\"i\":1}", "Malformed OLEP input change event\n"},
        {"evt/output", "{\"i\":1,\"s\":true}", "Malformed OLEP output change event\n"},
        {"evt/hb", "{" + m + ",\"c\":1,\"s\":0,\"t\":2}", "Malformed OLEP heartbeat event\n"},
        {"rqt/input", "{\"i\":1}", "Malformed OLEP input state request\n"},
        {"rqt/output", "{" + m + "}", "Malformed OLEP output state request\n"},
        {"rsp/input", "{" + m + ",\"s\":true}", "Malformed OLEP input state response\n"},
        {"rsp/output", "{" + m + ",\"i\":1}", "Malformed OLEP output state response\n"},
        {"rsp/passagecmd", "{\"p\":\"1\"}", "Malformed OLEP passage command response\n"},
        {"rsp/passagecmd", "{\"p\":\"1\",\"a\":0}", "Invalid passage action in OLEP passage command response\n"},
        {"rsp/passagecmd", "{\"p\":\"1\",\"a\":13}", "Invalid passage action in OLEP passage command response\n"},
        {"rsp/iocmd", "{\"a\":1}", "Malformed OLEP I/O command response\n"},
        {"rsp/iocmd", "{\"i\":\"1\",\"a\":5}", "Invalid I/O action in OLEP I/O command response\n"},
        {"cmd/output", "{\"m\":", "RX JSON is invalid (3): unexpected end of data\n"},
        {"cmd/output", "", "RX JSON is invalid (3): unexpected end of data\n"},
        {"cmd/output", "{\"m\" 1}", "RX JSON is invalid ("},
        {"cmd/nothing", "{}", "Unknown topic '/orvo/olep/cmd/nothing'\n"},
        {"../cmd/output", local_output(1, 1, true), "Unknown topic '/orvo/olep/../cmd/output'\n"},
    };
    int port = 1;
    for (const Refused &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        RecordingBoard::instance().clear();
        SentMessages::instance().clear();
        // Several cases log the same line, so the search must start after the lines of the earlier
        // ones.
        const std::size_t mark = log_->mark();
        handle(c.topic, c.payload);
        EXPECT_NE(log_->since(mark).find(c.line), std::string::npos) << log_->since(mark);
        EXPECT_TRUE(RecordingBoard::instance().switches().empty());
        EXPECT_TRUE(SentMessages::instance().all().empty());
        // The hook list is not cleared inside the loop. It stays empty because the refused
        // messages call no hook and the output command after each of them has no owner to tell.
        EXPECT_TRUE(recorded().empty()) << recorded().front();
        // The message after it is still carried out (on a board output).
        port = port % 15 + 1;
        // The port moves on before its use, so the first case switches output 2, and after 15
        // comes 1. It stays within the board's own outputs, as port 16 would need a REM.
        handle("cmd/output", local_output(port, OLEP_OUTPUT_SET, true));
        // The list was cleared before the refused message, so this one entry also shows that the
        // refused message switched nothing.
        EXPECT_EQ(RecordingBoard::instance().switches(), (std::vector<BoardCall>{{"set", port, true, 0}}));
    }
}

TEST_F(OlepDispatchTest, OutputCommandsSwitchTheBoardOnlyForThisModule) {
    struct Case {
        std::string payload;
        std::vector<BoardCall> calls;
    };
    RecordingBoard::instance().set_output(4, true);
    const std::string other = std::string("{\"m\":\"") + kOtherModule + "\",\"i\":1,\"a\":1,\"s\":true,\"t\":0}";
    // A negative pulse time is taken as 0. A toggle does not use its "s": both toggles send false,
    // yet output 4, which was on, goes off and output 5, which was off, goes on. The module id has
    // to match as a whole, so an empty id and the local id with an "x" added switch nothing.
    const std::vector<Case> cases = {
        {local_output(1, OLEP_OUTPUT_SET, true), {{"set", 1, true, 0}}},
        {local_output(2, OLEP_OUTPUT_SET, false), {{"set", 2, false, 0}}},
        {local_output(3, OLEP_OUTPUT_PULSE, true, 750), {{"pulse", 3, true, 750}}},
        {local_output(3, OLEP_OUTPUT_PULSE, false, -5), {{"pulse", 3, false, 0}}},
        // Toggle reads the output and sets the opposite.
        {local_output(4, OLEP_OUTPUT_TOGGLE, false), {{"get_output", 4, false, 0}, {"set", 4, false, 0}}},
        {local_output(5, OLEP_OUTPUT_TOGGLE, false), {{"get_output", 5, false, 0}, {"set", 5, true, 0}}},
        {other, {}},
        {"{\"m\":\"\",\"i\":1,\"a\":1,\"s\":true,\"t\":0}", {}},
        {std::string("{\"m\":\"") + kLocalModule + "x\",\"i\":1,\"a\":1,\"s\":true,\"t\":0}", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        RecordingBoard::instance().clear();
        // Output 4 is put on again for each case, so the toggle starts from a known state whatever
        // the cases before it did.
        RecordingBoard::instance().set_output(4, true);
        handle("cmd/output", c.payload);
        // Compares all calls and not just the switches, since a toggle must read the output before
        // it sets it.
        EXPECT_EQ(RecordingBoard::instance().calls(), c.calls);
    }
    // Without an owner nobody is told.
    EXPECT_TRUE(SentMessages::instance().all().empty());
    EXPECT_TRUE(recorded().empty());
}

TEST_F(OlepDispatchTest, RemPortsWithNoLiveRemAreNotSwitchedAndSayWhy) {
    // Port 16 is the first one that belongs to a REM; 15, used further down, is the last on the
    // board itself.
    handle("cmd/output", local_output(16, OLEP_OUTPUT_SET, true));
    EXPECT_TRUE(RecordingBoard::instance().calls().empty());
    EXPECT_TRUE(log_->contains("the REM cannot be reached"));
    // Called directly to see the result and to give an owner. Because the switch fails, the result
    // is false and the passage named as owner gets neither a hook call nor a message.
    EXPECT_FALSE(olep_dispatch_output(kLocalModule, 17, OLEP_OUTPUT_SET, true, 0, {OLEP_OWNER_PASSAGE, 5, 1}));
    EXPECT_TRUE(olep_dispatch_output(kLocalModule, 15, OLEP_OUTPUT_SET, true, 0, {}));
    // Nothing claims the owner's action was done.
    EXPECT_TRUE(SentMessages::instance().all().empty());
    EXPECT_TRUE(recorded().empty());
}

TEST_F(OlepDispatchTest, PassageAndIoCommandsTellTheirOwnerAndTheGroup) {
    const std::string m = std::string("\"m\":\"") + kLocalModule + "\"";
    // Two actions travel in one message: "o" 2 tells the board to pulse for 900, while "a" 8 is
    // the passage's own action and is just passed on to the hook and the response.
    handle("cmd/passage", "{\"p\":" + uid(123456789012345) + ",\"a\":8," + m + ",\"i\":2,\"o\":2,\"s\":true,\"t\":900}");
    handle("cmd/io", "{\"d\":" + uid(998877) + ",\"a\":3," + m + ",\"i\":6,\"o\":1,\"s\":false,\"t\":0}");
    EXPECT_EQ(RecordingBoard::instance().switches(),
              (std::vector<BoardCall>{{"pulse", 2, true, 900}, {"set", 6, false, 0}}));
    // The passage hook gets the id, the action and the module; the I/O hook also gets the port and
    // the state that was set.
    EXPECT_EQ(recorded(), (std::vector<std::string>{std::string("passage_done 123456789012345 8 ") + kLocalModule,
                                                    std::string("io_done 998877 3 ") + kLocalModule + " 6 0"}));
    const auto sent = SentMessages::instance().all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "/orvo/olep/rsp/passagecmd");
    EXPECT_EQ(compact(sent[0].payload), "{\"p\":" + uid(123456789012345) + ",\"a\":8}");
    EXPECT_EQ(sent[1].topic, "/orvo/olep/rsp/iocmd");
    // The response names the I/O connection with "i", whereas the command used "d" for the same id
    // and "i" for the port.
    EXPECT_EQ(compact(sent[1].payload), "{\"i\":" + uid(998877) + ",\"a\":3}");

    // Another module's command is that module's to carry out and report.
    SentMessages::instance().clear();
    handle("cmd/passage", "{\"p\":\"1\",\"a\":1,\"m\":\"" + std::string(kOtherModule) +
                              "\",\"i\":2,\"o\":1,\"s\":true,\"t\":0}");
    EXPECT_TRUE(SentMessages::instance().all().empty());
    // Still the two lines from before: the other module's command added none.
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(OlepDispatchTest, StateRequestsForThisModuleAreAnsweredFromTheBoard) {
    RecordingBoard::instance().set_input(3, true);
    RecordingBoard::instance().set_output(5, true);
    handle("rqt/input", std::string("{\"m\":\"") + kLocalModule + "\",\"i\":3}");
    // Input 4 was never set on the board, so the answer has to say false; it is still an answer.
    handle("rqt/input", std::string("{\"m\":\"") + kLocalModule + "\",\"i\":4}");
    handle("rqt/output", std::string("{\"m\":\"") + kLocalModule + "\",\"i\":5}");
    handle("rqt/output", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":5}");
    const auto sent = SentMessages::instance().all();
    // Four requests but three answers, because the last one names the other module.
    ASSERT_EQ(sent.size(), 3u);
    const std::string m = std::string("{\"m\":\"") + kLocalModule + "\"";
    EXPECT_EQ(sent[0].topic, "/orvo/olep/rsp/input");
    EXPECT_EQ(compact(sent[0].payload), m + ",\"i\":3,\"s\":true}");
    EXPECT_EQ(compact(sent[1].payload), m + ",\"i\":4,\"s\":false}");
    EXPECT_EQ(sent[2].topic, "/orvo/olep/rsp/output");
    EXPECT_EQ(compact(sent[2].payload), m + ",\"i\":5,\"s\":true}");
}

TEST_F(OlepDispatchTest, InputAndOutputChangesReachTheCacheAndTheHooks) {
    const std::string other = std::string("\"m\":\"") + kOtherModule + "\"";
    // With 4242 returned for input 2, the armed and condition hooks must follow with that id. It
    // is set back to 0 before input 3, which therefore ends after its io_state line.
    input_connection = 4242;
    handle("evt/input", "{" + other + ",\"i\":2,\"s\":true}");
    input_connection = 0;
    handle("evt/input", "{" + other + ",\"i\":3,\"s\":false}");
    handle("evt/output", "{" + other + ",\"i\":2,\"s\":true}");
    const std::string o(kOtherModule);
    // An input change calls the passage hook first, then the I/O hook, then the two that depend on
    // its result. An output change calls the I/O hook alone.
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "passage_input " + o + " 2 1", "io_state " + o + " 2 2 1", "armed 4242 1",
                              "condition 4242 1", "passage_input " + o + " 3 0", "io_state " + o + " 3 2 0",
                              "io_state " + o + " 2 1 1"}));
    bool state = false;
    // The third argument picks outputs (true) or inputs (false). The fourth is false here, so no
    // request is sent and the answer comes from the cache that the events above have filled.
    EXPECT_TRUE(olep_request_io_state(kOtherModule, 2, false, false, &state));
    EXPECT_TRUE(state);
    EXPECT_TRUE(olep_request_io_state(kOtherModule, 2, true, false, &state));
    EXPECT_TRUE(state);
    // Input 2 and output 2 are different entries; an unknown one is false.
    handle("evt/output", "{" + other + ",\"i\":2,\"s\":false}");
    // Output 2 is now off while input 2 is still on, which would fail if the two shared an entry.
    EXPECT_TRUE(olep_request_io_state(kOtherModule, 2, true, false, &state));
    EXPECT_FALSE(state);
    EXPECT_TRUE(olep_request_io_state(kOtherModule, 2, false, false, &state));
    EXPECT_TRUE(state);
    // Set to true beforehand to show that the call writes false for an I/O it knows nothing of,
    // and still returns true.
    state = true;
    EXPECT_TRUE(olep_request_io_state(kOtherModule, 9, false, false, &state));
    EXPECT_FALSE(state);
}

TEST_F(OlepDispatchTest, AskedStateWaitsForTheAnswer) {
    // The request blocks until its answer arrives, so it runs on another thread while the test
    // handles the messages.
    auto answer = std::async(std::launch::async, [] {
        bool state = false;
        const bool ok = olep_request_io_state(kOtherModule, 7, true, true, &state);
        return std::make_pair(ok, state);
    });
    // The answers must not be handled before the request is out, as an answer that came earlier
    // does not end a later wait.
    ASSERT_TRUE(eventually([] { return !SentMessages::instance().on("/orvo/olep/rqt/output").empty(); }));
    EXPECT_EQ(compact(SentMessages::instance().on("/orvo/olep/rqt/output")[0].payload),
              std::string("{\"m\":\"") + kOtherModule + "\",\"i\":7}");
    // An answer about another I/O does not end the wait.
    handle("rsp/output", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":8,\"s\":true}");
    // Same port number but an input, and with the opposite state: if it ended the wait, the result
    // would be false.
    handle("rsp/input", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":7,\"s\":false}");
    handle("rsp/output", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":7,\"s\":true}");
    const auto [ok, state] = answer.get();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(state);
    EXPECT_FALSE(log_->contains("Timed out"));
    // The answers reached the I/O connections too.
    const std::string o(kOtherModule);
    // The two answers that did not end the wait are passed on as well. Unlike an input event, an
    // input answer does not call the passage hook: for input 7 there is just the io_state line.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"io_state " + o + " 8 1 1", "io_state " + o + " 7 2 0",
                                                    "io_state " + o + " 7 1 1"}));
}

TEST_F(OlepDispatchTest, UnansweredStateRequestFailsAfterASecond) {
    const auto start = std::chrono::steady_clock::now();
    // Starts as true, so that the false below shows the call overwrites it when it fails.
    bool state = true;
    EXPECT_FALSE(olep_request_io_state(kOtherModule, 3, false, true, &state));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(state);
    // The wait is about one second. The lower limit allows for 10 ms of timer inaccuracy and the
    // upper one for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log_->contains(std::string("Timed out while requesting the state of input ") + kOtherModule + ":3\n"));
    // The request goes out once and is not repeated during the wait.
    ASSERT_EQ(SentMessages::instance().on("/orvo/olep/rqt/input").size(), 1u);

    // An answer from an earlier request does not count for the next one.
    handle("rsp/input", std::string("{\"m\":\"") + kOtherModule + "\",\"i\":3,\"s\":true}");
    // The answer just handled said true, but it came before this request, so the call waits for a
    // new one, fails and gives false.
    EXPECT_FALSE(olep_request_io_state(kOtherModule, 3, false, true, &state));
    EXPECT_FALSE(state);
}

TEST_F(OlepDispatchTest, CodesReachTheDecisionOnlyForKnownReaders) {
    // The message names the other module although the lookup gives this reader to the local one.
    // The codes are handed on all the same, so what counts here is that the reader is known.
    const std::string head = std::string("{\"m\":\"") + kOtherModule + "\",\"r\":" + uid(kReader) +
                             ",\"z\":" + uid(11) + ",\"p\":" + uid(12);
    handle("evt/accesscode", head + ",\"t\":1,\"c\":\"04A1B2\"}");
    handle("evt/accesscode", head + ",\"t\":2,\"c\":\"1234\"}");
    // Barcode types 0, 5, 10 and 24 are accepted, while the refused messages above cover their
    // neighbours -1, 6 and 25. Access codes pass with types 1 and 2 and are refused with 3.
    handle("evt/barcode", head + ",\"t\":0,\"c\":\"T0\"}");
    handle("evt/barcode", head + ",\"t\":5,\"c\":\"T5\"}");
    handle("evt/barcode", head + ",\"t\":10,\"c\":\"T10\"}");
    handle("evt/barcode", head + ",\"t\":24,\"c\":\"T24\"}");
    const std::string r = std::to_string(kReader);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"code " + r + " 11 12 1 04A1B2", "code " + r + " 11 12 2 1234",
                                                    "barcode " + r + " 11 12 0 T0", "barcode " + r + " 11 12 5 T5",
                                                    "barcode " + r + " 11 12 10 T10",
                                                    "barcode " + r + " 11 12 24 T24"}));
}

TEST_F(OlepDispatchTest, PrintTestRunsOnThePrintersModuleOnly) {
    handle("cmd/print_test", "{\"p\":" + uid(kLocalPrinter) + "}");
    handle("cmd/print_test", "{\"p\":" + uid(kOtherPrinter) + "}");
    // Both printers are known to the lookup, so the second command is left out because of its
    // module and not as an unknown printer.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"print_test " + std::to_string(kLocalPrinter)}));
}

TEST_F(OlepDispatchTest, HeartbeatsAreStoredPerModule) {
    // The versions need more than 32 bits, so they would come out changed if they were narrowed on
    // the way to the sink.
    handle("evt/hb", std::string("{\"m\":\"") + kOtherModule +
                         "\",\"c\":1700000000123,\"s\":3,\"t\":1700000000999,\"i\":4}");
    EXPECT_EQ(module_states, (std::vector<std::string>{std::string(kOtherModule) + " 1700000000123 3 1700000000999 4"}));
}

TEST_F(OlepDispatchTest, ClockAndTimeZoneCommandsReachTheSystem) {
    handle("cmd/set_datetime", "{\"t\":1718454896}");
    // Too large for 32 bits; the value must reach the recorder unchanged.
    handle("cmd/set_datetime", "{\"t\":4102444800123}");
    handle("cmd/set_timezone", "{\"t\":\"CET-1CEST,M3.5.0,M10.5.0/3\",\"z\":\"Europe/Brussels\"}");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"datetime 1718454896", "datetime 4102444800123",
                                                    "timezone CET-1CEST,M3.5.0,M10.5.0/3 Europe/Brussels"}));
}

TEST_F(OlepDispatchTest, RebootAndRestartActAtOnceWhateverThePayload) {
    handle("rqt/reboot", "{}");
    // The payload still has to be JSON, but its content plays no part: null and an object with an
    // unrelated key each cause one restart.
    handle("rqt/restart_acs", "null");
    handle("rqt/restart_acs", "{\"any\":1}");
    EXPECT_EQ(reboots.load(), 1);
    EXPECT_EQ(restarts.load(), 2);
}

} // namespace

namespace {

// The heartbeat worker's run, from the update IPC file named by the
// configuration to the message it sends.
class HeartbeatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = std::make_unique<LogFile>(dir_.file("olep.log"));
        // No RecordingBoard is installed in this fixture, so the module id that the heartbeats
        // carry is set directly.
        hal_set_board(kLocalModule, {});
        SentMessages::instance().capture();
    }
    void TearDown() override { SentMessages::instance().release(); }
    // Has to be called before olep_heartbeat_once(), which finds the IPC file through this
    // setting. A failed ASSERT here marks the test as failed but returns from this helper only.
    void configure(const std::string &ipc_path) {
        // The configuration keeps the path by pointer.
        static std::string config;
        // The string is static, so the pointer held by the configuration stays valid after this
        // call; each call writes a new file and loads it again.
        config = dir_.file("config.json");
        std::ofstream(config) << "{\"ota_ipc_file\": \"" << ipc_path << "\"}";
        ASSERT_TRUE(tul_config_load(config.c_str()));
    }

    TempDir dir_;
    std::unique_ptr<LogFile> log_;
};

TEST_F(HeartbeatTest, TheUpdateStatusIsReadFromTheIpcFile) {
    struct Case {
        std::string file; // none: no file at all
        std::string sent; // none: nothing is sent
    };
    const std::string m = std::string("{\"m\":\"") + kLocalModule + "\"";
    // Keys may come in any order. A missing key, a number given as text, something other than an
    // object, broken JSON or an empty file gives no heartbeat, and neither does a complete file
    // padded with 5000 characters. The state 4294967303 is 2^32 + 7: cut to 32 bits it would pass
    // as 7, so it shows that the range is checked on the full value.
    const std::vector<Case> cases = {
        {R"({"current_version": 10, "state": 0, "target_version": 11, "steps": 2})",
         m + ",\"c\":10,\"s\":0,\"t\":11,\"i\":2}"},
        {R"({"steps": 9, "target_version": 1718000000001, "state": 10, "current_version": 1718000000000})",
         m + ",\"c\":1718000000000,\"s\":10,\"t\":1718000000001,\"i\":9}"},
        {R"({"current_version": 1, "state": 500, "target_version": 2, "steps": 3})", m + ",\"c\":1,\"s\":500,\"t\":2,\"i\":3}"},
        // Any other state is read as 500.
        {R"({"current_version": 1, "state": 11, "target_version": 2, "steps": 3})", m + ",\"c\":1,\"s\":500,\"t\":2,\"i\":3}"},
        {R"({"current_version": 1, "state": -1, "target_version": 2, "steps": 3})", m + ",\"c\":1,\"s\":500,\"t\":2,\"i\":3}"},
        {R"({"current_version": 1, "state": 4294967303, "target_version": 2, "steps": 3})",
         m + ",\"c\":1,\"s\":500,\"t\":2,\"i\":3}"},
        {R"({"current_version": 1, "state": 3, "target_version": 2})", ""},
        {R"({"current_version": "1", "state": 3, "target_version": 2, "steps": 3})", ""},
        {R"([1, 2, 3])", ""},
        {"{\"current_version\": 1, ", ""},
        {"", ""},
        {R"({"current_version": 1, "state": 3, "target_version": 2, "steps": 3, "pad": ")" + std::string(5000, 'x') +
             "\"}",
         ""},
    };
    const std::string ipc = dir_.file("ota.ipc");
    configure(ipc);
    for (const Case &c : cases) {
        // Cut to 100 characters, to keep the padded case from filling the failure output.
        SCOPED_TRACE(c.file.substr(0, 100));
        SentMessages::instance().clear();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the heartbeat reads the file.
        std::ofstream(ipc, std::ios::trunc) << c.file;
        const std::size_t mark = log_->mark();
        olep_heartbeat_once();
        const auto sent = SentMessages::instance().all();
        if (c.sent.empty()) {
            EXPECT_TRUE(sent.empty());
            // A file that cannot be used leaves a log line in place of a message, so the missing
            // heartbeat can be traced.
            EXPECT_NE(log_->since(mark).find("[OLEP-NETWORK] Could not retrieve the OTA daemon status\n"),
                      std::string::npos);
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].topic, "/orvo/olep/evt/hb");
            EXPECT_EQ(compact(sent[0].payload), c.sent);
        }
    }
    // With the file gone the run must return quietly, without sending the values it read before.
    std::filesystem::remove(ipc);
    SentMessages::instance().clear();
    olep_heartbeat_once();
    EXPECT_TRUE(SentMessages::instance().all().empty());
}

TEST_F(HeartbeatTest, AnEmptySettingIsReported) {
    configure("");
    olep_heartbeat_once();
    EXPECT_TRUE(SentMessages::instance().all().empty());
    // An empty path gets a warning of its own, which tells a setting that was left out apart from
    // a status file that cannot be read.
    EXPECT_TRUE(log_->contains("[WARN ][OTA] OTA IPC file is not set up\n"));
}

} // namespace
