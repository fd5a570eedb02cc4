// What the module eventing would have published, captured in place of the
// broker, and a board of the test's own.
#include "olep_capture.h"

#include "hal/hal.h"
#include "olep/olep.h"

#include <json-c/json.h>
#include <libtul/handles.hpp>

#include <mutex>

namespace passage_test {

namespace {

// Replaces the eventing sender with a recorder and the board with two lists of states. Published
// messages become text lines in publication order, which tests copy or take. One mutex guards the
// lines and both state lists, so callbacks may come from other threads.
std::mutex mutex;
std::vector<std::string> messages;
std::vector<bool> board_outputs;
std::vector<bool> board_inputs;

void record(const char *topic, const char *payload, size_t length) {
    std::string line = topic;
    const std::string prefix = "/orvo/olep/";
    // With this, "/orvo/olep/cmd/x" is recorded as "cmd/x"; a topic without the prefix stays
    // whole.
    if (line.rfind(prefix, 0) == 0)
        line.erase(0, prefix.size());
    // The payload comes with a length, so it is copied to gain the terminator the parser needs. If
    // it does not parse to an object pointer, the topic alone is recorded.
    tul::JsonPtr object(json_tokener_parse(std::string(payload, length).c_str()));
    if (object) {
        json_object_object_foreach(object.get(), key, value) {
            const std::string k = key;
            // These two keys are dropped only under "cmd/"; elsewhere they stay in the line.
            if ((k == "p" || k == "d") && line.rfind("cmd/", 0) == 0)
                continue;
            line += " " + k + "=" + json_object_get_string(value);
        }
    }
    std::lock_guard lock(mutex);
    messages.push_back(line);
}

bool state_of(const std::vector<bool> &states, int number) {
    std::lock_guard lock(mutex);
    // A negative number or one past the list reads as off.
    return number >= 0 && static_cast<size_t>(number) < states.size() && states[static_cast<size_t>(number)];
}

bool get_output(int output) { return state_of(board_outputs, output); }
bool get_input(int input) { return state_of(board_inputs, input); }

} // namespace

void capture_olep() {
    {
        std::lock_guard lock(mutex);
        messages.clear();
    }
    olep_set_sender(record);
}

std::vector<std::string> captured() {
    std::lock_guard lock(mutex);
    return messages;
}

std::vector<std::string> take_captured() {
    std::lock_guard lock(mutex);
    std::vector<std::string> taken;
    taken.swap(messages);
    return taken;
}

void install_board(const std::vector<bool> &outputs, const std::vector<bool> &inputs) {
    {
        std::lock_guard lock(mutex);
        board_outputs = outputs;
        board_inputs = inputs;
    }
    hal_board_ops ops{};
    ops.get_output_state = get_output;
    ops.get_input_state = get_input;
    hal_set_board(kLocalModule, ops);
}

} // namespace passage_test
