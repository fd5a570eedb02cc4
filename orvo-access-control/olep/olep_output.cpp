// Output action dispatch: what this module does with an output command,
// and the feedback to the passage or I/O connection that asked for it.
#include "olep_internal.h"

#include "fieldbus/rem.h"
#include "hal/hal.h"

#include <libtul/log.h>

#include <climits>
#include <string>

namespace {

int pulse_duration(int64_t time_ms) {
    if (time_ms < 0)
        return 0;
    return time_ms > INT_MAX ? INT_MAX : static_cast<int>(time_ms);
}

} // namespace

void olep_owner_done(int kind, int64_t owner, int action, const char *module_id, int port, bool state) {
    const olep_hooks hooks = olep_current_hooks();
    if (kind == OLEP_OWNER_PASSAGE) {
        if (hooks.passage_action_executed)
            hooks.passage_action_executed(owner, action, module_id);
        olep_send_passage_done(owner, action);
    } else if (kind == OLEP_OWNER_IO_CONNECTION) {
        if (hooks.io_action_executed)
            hooks.io_action_executed(owner, action, module_id, port, state);
        olep_send_io_done(owner, action);
    }
}

bool olep_dispatch_output(const char *module_id, int port, int action, bool state, int64_t time_ms,
                          const olep_owner &owner) {
    const std::string local = hal_local_module_id();
    if (module_id == nullptr || local.empty() || local != module_id)
        return false;
    if (port >= kRemFirstPort) {
        // The owner hears of it when the REM reports the relay; a command
        // that could not go out leaves no pending row behind to answer.
        uint32_t serial = 0;
        int relay = 0;
        rem_split_port(port, &serial, &relay);
        if (owner.kind != OLEP_OWNER_NONE &&
            !rem_store_pending_feedback(serial, relay, owner.kind, owner.id, owner.action, module_id, port, state))
            return false;
        if (!rem_switch_output(port, action, state, time_ms)) {
            tul_log_error(kOlepTag, "Output %d of module %s not switched: the REM cannot be reached\n", port,
                          module_id);
            if (owner.kind != OLEP_OWNER_NONE)
                rem_drop_pending_feedback(serial, relay);
            return false;
        }
        return true;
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
    olep_owner_done(owner.kind, owner.id, owner.action, module_id, port, state);
    return true;
}
