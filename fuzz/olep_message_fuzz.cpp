// Arbitrary topics and payloads through the handling of one received module
// eventing message, on a board that does nothing, with no hooks, and with
// nothing that reaches the machine or the network.
#include "olep/olep_internal.h"

#include "hal/hal.h"

#include <libtul/log.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr const char *kTopics[] = {
    "cmd/output",     "cmd/passage",     "cmd/io",     "cmd/set_timezone", "cmd/set_datetime",
    "cmd/print_test", "evt/accesscode",  "evt/barcode", "evt/input",       "evt/output",
    "evt/hb",         "rqt/input",       "rqt/output", "rqt/reboot",       "rqt/restart_acs",
    "rsp/input",      "rsp/output",      "rsp/passagecmd", "rsp/iocmd",
};
constexpr std::size_t kTopicCount = sizeof kTopics / sizeof kTopics[0];

bool any_object(int, int64_t id, std::string *module_id) {
    *module_id = id % 2 == 0 ? "0a1b2c3dorvhw002" : "99887766orvhw002";
    return id % 3 != 0;
}

bool setup() {
    tul_log_setup("N", "/dev/null");
    hal_board_ops ops{};
    ops.set_output_state = [](int, bool) {};
    ops.get_output_state = [](int output) { return output % 2 == 0; };
    ops.set_output_pulse = [](int, bool, int) {};
    ops.get_input_state = [](int input) { return input % 2 == 1; };
    hal_set_board("0a1b2c3dorvhw002", ops);
    olep_set_hooks({});
    olep_set_sender([](const char *, const char *, size_t) {});
    olep_set_lookup(any_object);
    olep_set_module_state_sink([](const char *, int64_t, int, int64_t, int64_t) {});
    olep_system_actions actions;
    actions.reboot = [] {};
    actions.restart = [] {};
    actions.set_datetime = [](int64_t) {};
    actions.apply_timezone = [](const char *, const char *) {};
    olep_set_system_actions(actions);
    return true;
}

} // namespace

// First byte: below 2 * topics, one of the subscribed topics; otherwise the
// topic is the text up to the first NUL. The rest is the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    if (size == 0)
        return 0;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    std::size_t rest_size = size - 1;
    std::string topic;
    if (data[0] < 2 * kTopicCount) {
        topic = std::string("/orvo/olep/") + kTopics[data[0] % kTopicCount];
    } else {
        std::size_t end = 0;
        while (end < rest_size && rest[end] != '\0')
            ++end;
        topic.assign(rest, end);
        const std::size_t used = end < rest_size ? end + 1 : end;
        rest += used;
        rest_size -= used;
    }
    olep_handle_message(topic.c_str(), rest, rest_size);
    olep_io_cache_clear();
    return 0;
}
