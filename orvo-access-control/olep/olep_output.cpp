// Output action dispatch: what this module does with an output command,
// and the feedback to the passage or I/O connection that asked for it.
#include "olep_internal.h"

#include "hal/hal.h"

#include <libtul/log.h>

#include <climits>
#include <string>

namespace {

// Ports from here on are outputs of remote I/O modules on the field bus.
constexpr int kFirstRemPort = 16;

int pulse_duration(int64_t time_ms) {
    if (time_ms < 0)
        return 0;
    return time_ms > INT_MAX ? INT_MAX : static_cast<int>(time_ms);
}

void tell_owner(const olep_owner &owner, const char *module_id, int port, bool state) {
    const olep_hooks hooks = olep_current_hooks();
    if (owner.kind == OLEP_OWNER_PASSAGE) {
        if (hooks.passage_action_executed)
            hooks.passage_action_executed(owner.id, owner.action, module_id);
        olep_send_passage_done(owner.id, owner.action);
    } else if (owner.kind == OLEP_OWNER_IO_CONNECTION) {
        if (hooks.io_action_executed)
            hooks.io_action_executed(owner.id, owner.action, module_id, port, state);
        olep_send_io_done(owner.id, owner.action);
    }
}

} // namespace

bool olep_dispatch_output(const char *module_id, int port, int action, bool state, int64_t time_ms,
                          const olep_owner &owner) {
    const std::string local = hal_local_module_id();
    if (module_id == nullptr || local.empty() || local != module_id)
        return false;
    if (port >= kFirstRemPort) {
        tul_log_error(kOlepTag, "Remote I/O modules are not available: output %d of module %s not switched\n", port,
                      module_id);
        return false;
    }
    switch (action) {
    case OLEP_OUTPUT_SET:
        hal_set_output_state(port, state);
        break;
    case OLEP_OUTPUT_PULSE:
        hal_set_output_pulse(port, state, pulse_duration(time_ms));
        break;
    case OLEP_OUTPUT_TOGGLE:
        hal_set_output_state(port, !hal_get_output_state(port));
        break;
    default:
        return false;
    }
    tell_owner(owner, module_id, port, state);
    return true;
}
