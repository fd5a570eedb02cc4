// The door-state rules, and which output commands passage and I/O actions
// publish, without a database: every case is a row of a table.
#include "olep_capture.h"

#include "access/io_connections.h"
#include "access/passages.h"
#include "access/passages_state.h"
#include "db/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using passage_test::captured;
using passage_test::kLocalModule;
using passage_test::kOtherModule;

constexpr auto kOpened = passage_input_kind::opened;
constexpr auto kClosed = passage_input_kind::closed;

// current and expected are door states: 1 opened, 2 closed, 3 moving, 4 both inputs on, and 0 for
// not known. value is the new level of the one input that changed; the level of the other is not
// passed and shows just through the current state.
struct StateCase {
    int current;
    passage_input_kind input;
    bool value;
    bool opened_installed;
    bool closed_installed;
    int expected;
};

// Both inputs fitted unless a row says otherwise.
const StateCase kStateCases[] = {
    // Opened input, from each state.
    {0, kOpened, true, true, true, 1},
    {0, kOpened, false, true, true, 3},
    {0, kOpened, false, true, false, 2},
    {1, kOpened, true, true, true, 1},
    {1, kOpened, false, true, true, 3},
    {1, kOpened, false, true, false, 2},
    {4, kOpened, false, true, true, 3},
    {4, kOpened, true, true, true, 4},
    {2, kOpened, true, true, true, 4},
    {2, kOpened, true, true, false, 1},
    {2, kOpened, false, true, true, 2},
    {3, kOpened, true, true, true, 1},
    {3, kOpened, false, true, true, 3},
    // Closed input, from each state.
    {0, kClosed, true, true, true, 2},
    {0, kClosed, false, true, true, 3},
    {0, kClosed, false, false, true, 1},
    {2, kClosed, true, true, true, 2},
    {2, kClosed, false, true, true, 3},
    {2, kClosed, false, false, true, 1},
    {4, kClosed, false, true, true, 3},
    {4, kClosed, false, false, true, 1},
    {1, kClosed, true, true, true, 4},
    {1, kClosed, true, false, true, 2},
    {1, kClosed, false, true, true, 1},
    {3, kClosed, true, true, true, 2},
    {3, kClosed, false, true, true, 3},
};

// With both inputs fitted, releasing the one that held the state means the door is under way:
// state 1 with opened going off gives 3. With a single input its release has to decide alone, so
// the same event without a closed input gives 2. An input that goes off without having held the
// state changes nothing: 2 stays 2 when opened reports off.
TEST(PassageDoorState, EveryRuleOfTheOpenedAndClosedInputs) {
    for (const StateCase &c : kStateCases) {
        // The two fitted flags print as digits, so "fitted 10" is a passage with an opened input
        // and no closed one.
        SCOPED_TRACE(std::string(c.input == kOpened ? "opened" : "closed") + " " + (c.value ? "on" : "off") +
                     " from " + std::to_string(c.current) + " fitted " + std::to_string(c.opened_installed) +
                     std::to_string(c.closed_installed));
        EXPECT_EQ(passage_next_door_state(c.current, c.input, c.value, c.opened_installed, c.closed_installed),
                  c.expected);
    }
}

TEST(PassageDoorState, ADoorOpeningAndClosingAgainWithBothInputs) {
    // Closed, the opened sensor trips before the closed one releases, then
    // the door travels and comes to rest open.
    int state = PASSAGE_STATE_CLOSED;
    // Opened comes on while the state still says closed, so both inputs count as on.
    state = passage_next_door_state(state, kOpened, true, true, true);
    EXPECT_EQ(state, PASSAGE_STATE_BOTH);
    // Leaving the both state gives moving, not opened, even though the opened input has not
    // reported off. It takes the next opened report to reach the opened state.
    state = passage_next_door_state(state, kClosed, false, true, true);
    EXPECT_EQ(state, PASSAGE_STATE_MOVING);
    state = passage_next_door_state(state, kOpened, true, true, true);
    EXPECT_EQ(state, PASSAGE_STATE_OPENED);
    state = passage_next_door_state(state, kOpened, false, true, true);
    EXPECT_EQ(state, PASSAGE_STATE_MOVING);
    state = passage_next_door_state(state, kClosed, true, true, true);
    EXPECT_EQ(state, PASSAGE_STATE_CLOSED);
}

struct ReadingCase {
    passage_input_reading opened;
    passage_input_reading closed;
    int expected;
};

// The first flag says whether the input is fitted, the second whether a reading exists, the third
// its level. kAbsent has the second flag set, so a missing input is not mistaken for one still
// waiting to be read.
constexpr passage_input_reading kAbsent{false, true, false};
constexpr passage_input_reading kOn{true, true, true};
constexpr passage_input_reading kOff{true, true, false};
constexpr passage_input_reading kUnread{true, false, false};

// A fitted input without a reading makes the result 0, whatever the other one says. A lone input
// decides by itself: opened off gives 2, closed off gives 1. With both off, or neither fitted, the
// result is 3.
TEST(PassageDoorState, StateFromTheInputsReadNow) {
    const ReadingCase cases[] = {
        {kAbsent, kAbsent, 3}, {kOn, kAbsent, 1},  {kOff, kAbsent, 2},    {kAbsent, kOn, 2},
        {kAbsent, kOff, 1},    {kOn, kOn, 4},      {kOn, kOff, 1},        {kOff, kOn, 2},
        {kOff, kOff, 3},       {kUnread, kOn, 0},  {kOn, kUnread, 0},     {kUnread, kAbsent, 0},
    };
    for (const ReadingCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.expected));
        EXPECT_EQ(passage_door_state_from_inputs(c.opened, c.closed), c.expected);
    }
}

PassageOutput output(int io, int time) { return {kOtherModule, io, time}; }

// A passage with stop, close and open outputs; pulse output when asked.
PassageRecord passage(int type, bool activated, bool pulse) {
    // Each output has its own io and time, so a message such as i=3 t=500 can come from the stop
    // output alone. Without the pulse flag the default PassageOutput stands for an output that is
    // not fitted, and open falls back to out_open.
    PassageRecord p;
    p.id = 77;
    p.name = "gate";
    p.type = type;
    p.activated = activated;
    p.out_pulse = pulse ? output(1, 300) : PassageOutput{};
    p.out_open = output(2, 400);
    p.out_stop = output(3, 500);
    p.out_close = output(4, 600);
    return p;
}

// result and messages are separate because an action may succeed without sending anything; false
// is kept for actions the passage refuses.
struct ActionCase {
    const char *what;
    PassageRecord passage;
    int action;
    bool result;
    std::vector<std::string> messages;
};

// Must match the line format of the capture character for character. The module is fixed, since
// the outputs above all belong to kOtherModule.
std::string passage_command(int action, int io, int operation, bool state, int time) {
    return "cmd/passage a=" + std::to_string(action) + " m=" + kOtherModule + " i=" + std::to_string(io) +
           " o=" + std::to_string(operation) + " s=" + (state ? "true" : "false") + " t=" + std::to_string(time);
}

class PassageActions : public ::testing::Test {
  protected:
    void SetUp() override { passage_test::install_board({}); }
};

// Actions that store nothing; activation is checked against the database.
TEST_F(PassageActions, CommandsPublishedForEachAction) {
    // Codes 1 and 7 both open, 3 and 9 both close, and the message keeps the code it was called
    // with. Stop and close are refused with false on a passage with a pulse output, but close on
    // an activated one returns true and sends nothing, so activation is considered before that
    // refusal. Codes with no meaning here, such as 13, also return true.
    const ActionCase cases[] = {
        {"operator open pulses the pulse output", passage(1, false, true), 7, true, {passage_command(7, 1, 2, true, 300)}},
        {"open without pulse output pulses the open output", passage(1, false, false), 7, true,
         {passage_command(7, 2, 2, true, 400)}},
        {"automatic open keeps its code", passage(3, false, true), 1, true, {passage_command(1, 1, 2, true, 300)}},
        {"open on an activated passage sends nothing", passage(1, true, true), 7, true, {}},
        {"pulsed passage refuses stop", passage(1, false, true), 8, false, {}},
        {"pulsed passage refuses close", passage(1, false, true), 9, false, {}},
        {"stop pulses the stop output", passage(1, false, false), 8, true, {passage_command(8, 3, 2, true, 500)}},
        {"close pulses the close output", passage(1, false, false), 3, true, {passage_command(3, 4, 2, true, 600)}},
        {"close on an activated passage sends nothing", passage(1, true, true), 9, true, {}},
        {"activate when activated sends nothing", passage(1, true, false), 10, true, {}},
        {"deactivate when not activated sends nothing", passage(1, false, false), 11, true, {}},
        {"type 7 takes no open", passage(7, false, true), 7, true, {}},
        {"type 7 takes no activation", passage(7, false, false), 10, true, {}},
        {"type 0 takes no close", passage(0, false, false), 9, true, {}},
        {"unknown action code", passage(1, false, true), 13, true, {}},
        {"action code 0", passage(1, false, true), 0, true, {}},
    };
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Renewed for each row, as the comparison expects the messages of this row and no others.
        passage_test::capture_olep();
        EXPECT_EQ(passages_perform_action_on(c.passage, c.action), c.result);
        EXPECT_EQ(captured(), c.messages);
    }
}

IoConnectionRecord connection(const char *module, int type) {
    IoConnectionRecord c;
    c.id = 5;
    c.moduleid = module;
    c.io = 3;
    c.pulse_time = 250;
    c.type = type;
    c.name = "light";
    return c;
}

// The fixed i=3 and t=250 repeat the values set in connection(). The pulse time is part of the
// line even for plain on and off commands.
std::string io_command(const char *module, int action, int operation, bool state) {
    return std::string("cmd/io a=") + std::to_string(action) + " m=" + module + " i=3 o=" + std::to_string(operation) +
           " s=" + (state ? "true" : "false") + " t=250";
}

struct IoCase {
    const char *what;
    // Indexed by output number, so the fourth value is the state of io 3, the output used in these
    // cases.
    std::vector<bool> board; // output states of this module
    IoConnectionRecord connection;
    int action;
    bool result;
    std::vector<std::string> messages;
};

// In the local toggle rows the first three outputs have the opposite state of output 3, so reading
// the wrong index would give the wrong command. The remote row has output 3 of this module off:
// had the local board been used, the command would be on, but off is expected. Unlike passages, an
// unknown action returns false here.
TEST(IoConnectionActions, CommandsPublishedForEachAction) {
    const IoCase cases[] = {
        {"on", {}, connection(kOtherModule, 1), 1, true, {io_command(kOtherModule, 1, 1, true)}},
        {"off", {}, connection(kOtherModule, 1), 2, true, {io_command(kOtherModule, 2, 1, false)}},
        {"pulse", {}, connection(kLocalModule, 1), 3, true, {io_command(kLocalModule, 3, 2, true)}},
        {"toggle of a local output that is on", {false, false, false, true}, connection(kLocalModule, 1), 4, true,
         {io_command(kLocalModule, 4, 3, false)}},
        {"toggle of a local output that is off", {true, true, true, false}, connection(kLocalModule, 1), 4, true,
         {io_command(kLocalModule, 4, 3, true)}},
        {"toggle of a remote output commands off", {false, false, false, false}, connection(kOtherModule, 1), 4, true,
         {io_command(kOtherModule, 4, 3, false)}},
        {"an input takes no action", {}, connection(kLocalModule, 2), 1, false, {}},
        {"action 5 does not exist", {}, connection(kLocalModule, 1), 5, false, {}},
    };
    for (const IoCase &c : cases) {
        SCOPED_TRACE(c.what);
        passage_test::install_board(c.board);
        passage_test::capture_olep();
        EXPECT_EQ(io_connections_perform_action_on(c.connection, c.action), c.result);
        EXPECT_EQ(captured(), c.messages);
    }
}

} // namespace
