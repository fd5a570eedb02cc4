#include "olep.h"

#include <libtul/log.h>

#include <atomic>
#include <string>

// Module eventing is being built: until the pipes and the client exist,
// messages go to the test sender or are dropped.
namespace {
std::atomic<olep_sender_fn> test_sender{nullptr};
olep_hooks hooks{};
} // namespace

void olep_set_sender(olep_sender_fn sender) { test_sender.store(sender); }
void olep_set_hooks(const olep_hooks &h) { hooks = h; }

void olep_send(const char *topic, json_object *object) {
    const std::string full = std::string("/orvo/olep/") + topic;
    size_t length = 0;
    const char *text = json_object_to_json_string_length(object, JSON_C_TO_STRING_SPACED, &length);
    if (auto sender = test_sender.load())
        sender(full.c_str(), text, length);
    else
        tul_log_debug("OLEP", "Dropped '%s': module eventing is not running\n", full.c_str());
    json_object_put(object);
}

bool olep_start() { return true; }
void olep_learn_remote_io_states() {}
bool olep_request_io_state(const char *, int, bool, bool, bool *state) {
    if (state)
        *state = false;
    return false;
}
void olep_register_routes() {}
