// Output actions, schedule-driven outputs and the last known state of each
// I/O connection.
#include "io_connections.h"

#include "passages_json.h"
#include "schedules.h"

#include "api/broadcast.h"
#include "db/io_connection_db.h"
#include "fieldbus/rem.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "scenario/scenario.h"

#include <libtul/log.h>
#include <libtul/serv.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *kTag = "I/O CONNECTION";

// Any other value in a connection's schedule_action leaves the output untouched by its schedule.
enum schedule_action : int {
    SCHEDULE_PULSE_AT_CHANGE = 1,
    SCHEDULE_ON_WHILE_ACTIVE = 2,
    SCHEDULE_OFF_WHILE_ACTIVE = 3,
};

// '' marks an unassigned row, never this module, even before the identity
// is known.
bool is_local(const char *module_id) {
    const std::string local = hal_local_module_id();
    return module_id != nullptr && !local.empty() && local == module_id;
}

bool on_this_module(const IoConnectionRecord &c) { return is_local(c.moduleid.c_str()); }

// The switch a schedule asks of an output with action 2 or 3.
void switch_for_schedule(const IoConnectionRecord &c, bool active) {
    // Action 2 follows the schedule and action 3 inverts it: with action 3 an active schedule
    // switches the output off. Any value but 2 is handled like 3, so callers must filter first.
    const bool on = c.schedule_action == SCHEDULE_ON_WHILE_ACTIVE ? active : !active;
    tul_log_debug(kTag, "Schedule triggered switch %s on I/O '%s'\n", on ? "ON" : "OFF", c.name.c_str());
    io_connections_perform_action_on(c, on ? IO_ACTION_ON : IO_ACTION_OFF);
}

// Brings one output in line with its schedule as it stands now. True also means there was nothing
// to do: an input, no schedule, another module's output or a pulse action. A pulse marks a change
// and has no lasting state to restore.
bool apply_schedule_state(const IoConnectionRecord &c) {
    if (c.type != IO_CONNECTION_OUTPUT || c.schedule == 0 || !on_this_module(c))
        return true;
    tul_log_debug(kTag, "Activating events for I/O connection: %s\n", c.name.c_str());
    if (c.schedule_action != SCHEDULE_ON_WHILE_ACTIVE && c.schedule_action != SCHEDULE_OFF_WHILE_ACTIVE)
        return true;
    switch_for_schedule(c, schedules_is_active(c.schedule));
    return true;
}

// Asks the owner for the state without waiting: the answer arrives as a
// state change.
void request_state(const IoConnectionRecord &c) {
    json_object *message = json_object_new_object();
    if (message == nullptr)
        return;
    access_json::add_text(message, "m", c.moduleid);
    access_json::add_int(message, "i", c.io);
    // The type picks the request, because inputs and outputs are numbered separately and the
    // number alone would be ambiguous.
    olep_send(c.type == IO_CONNECTION_OUTPUT ? "rqt/output" : "rqt/input", message);
}

} // namespace

// The common end of manual, scheduled and pulse actions. Local outputs take the same way through
// OLEP as those of other modules. True means the command was handed over, not that the output has
// switched.
bool io_connections_perform_action_on(const IoConnectionRecord &c, int action) {
    if (c.type == IO_CONNECTION_INPUT) {
        tul_log_warning(kTag, "Cannot perform output action on input connection\n");
        return false;
    }
    // The defaults describe switching on; the cases below change only what differs. Off is the
    // same set operation with state false.
    int operation = OLEP_OUTPUT_SET;
    bool state = true;
    switch (action) {
    case IO_ACTION_ON:
        break;
    case IO_ACTION_OFF:
        state = false;
        break;
    case IO_ACTION_PULSE:
        operation = OLEP_OUTPUT_PULSE;
        break;
    case IO_ACTION_TOGGLE:
        // Example: a local output that is on gets state false. For an output of another module the
        // state is a mere placeholder.
        operation = OLEP_OUTPUT_TOGGLE;
        // The owner toggles what it has; only here is the current value known.
        state = on_this_module(c) ? !hal_get_output_state(c.io) : false;
        break;
    default:
        tul_log_warning(kTag, "Action %d is not a valid output connection action\n", action);
        return false;
    }
    olep_send_io_command(c.id, action, c.moduleid.c_str(), c.io, operation, state, c.pulse_time);
    return true;
}

bool io_connections_perform_action(int64_t connection, int action) {
    IoConnectionRecord c;
    // A missing row leaves an id that differs from the one asked for. Connection 0 is refused
    // separately, because an empty record's id of 0 would match it.
    if (!db_io_connection_get(connection, c) || c.id != connection || connection == 0) {
        tul_log_error(kTag, "Could not fetch I/O connection details from database\n");
        return false;
    }
    return io_connections_perform_action_on(c, action);
}

bool io_connections_apply_schedule_state(int64_t connection) {
    IoConnectionRecord c;
    if (!db_io_connection_get(connection, c) || c.id != connection) {
        tul_log_error(kTag, "Could not get I/O connection from database\n");
        return false;
    }
    return apply_schedule_state(c);
}

// False means only that the list could not be read; one output that cannot be switched does not
// keep the others from their state.
bool io_connections_apply_all_schedule_states() {
    std::vector<IoConnectionRecord> outputs;
    if (!db_io_connection_list_scheduled_outputs(hal_local_module_id(), db_collect(outputs)))
        return false;
    for (const IoConnectionRecord &c : outputs)
        apply_schedule_state(c);
    return true;
}

// Handles the moment a schedule starts or ends. Only outputs of this module are listed, so each
// module switches its own and none is commanded twice.
void io_connections_schedule_event(const char *schedule_id, bool active) {
    if (schedule_id == nullptr)
        return;
    char *end = nullptr;
    // strtoull() sets errno only on failure, so an old value must be cleared to recognise an
    // overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(schedule_id, &end, 10);
    // The whole text must be a number: an empty text, "12x" or a value beyond 64 bits is ignored
    // without a log line.
    if (errno != 0 || end == schedule_id || *end != '\0')
        return;
    const auto schedule = static_cast<int64_t>(value);
    const std::string local = hal_local_module_id();
    if (local.empty())
        return;
    std::vector<IoConnectionRecord> outputs;
    if (!db_io_connection_list_outputs_of_schedule(local, schedule, db_collect(outputs))) {
        tul_log_warning("I/O connection", "Could not retrieve schedules connected to changed schedule\n");
        return;
    }
    for (const IoConnectionRecord &c : outputs) {
        // The pulse comes at the start and at the end of the schedule alike, so active is not
        // looked at.
        if (c.schedule_action == SCHEDULE_PULSE_AT_CHANGE) {
            tul_log_debug(kTag, "Schedule triggered pulse on I/O '%s'\n", c.name.c_str());
            io_connections_perform_action_on(c, IO_ACTION_PULSE);
        } else if (c.schedule_action == SCHEDULE_ON_WHILE_ACTIVE || c.schedule_action == SCHEDULE_OFF_WHILE_ACTIVE) {
            switch_for_schedule(c, active);
        }
    }
}

// Stores a reported state and tells the API clients. Returns the connection's id only when the
// stored state changed, and 0 for unknown connections, repeated reports and database errors.
int64_t io_connections_state_change(const char *module_id, int io, int type, bool state) {
    if (module_id == nullptr)
        return 0;
    IoConnectionRecord c;
    if (!db_io_connection_find(module_id, type, io, c)) {
        tul_log_error(kTag, "Could not get I/O connection from database\n");
        return 0;
    }
    // Repeated reports end here, so they cause neither a database write nor a broadcast.
    if (c.id == 0 || c.state == state)
        return 0;
    // Stored before it is broadcast, so a client that reads the connection on the update finds the
    // new state, and a failed write is not announced.
    if (!db_io_connection_set_state(c.id, state)) {
        tul_log_error(kTag, "Could not update the state of the I/O connection in the database\n");
        return 0;
    }
    api_broadcast_update(api_topic::io_connection_state, c.id, "state", json_object_new_boolean(state));
    return c.id;
}

// Only updates the stored state and informs clients; no scenarios are triggered from here.
void io_connections_output_restored(const char *module_id, int output, bool state) {
    io_connections_state_change(module_id, output, IO_CONNECTION_OUTPUT, state);
}

void io_connections_action_executed(int64_t connection, int action, const char *module_id, int, bool state) {
    // Only the module that owns the output runs the triggers, so one action does not start the
    // scenarios once per module.
    if (!is_local(module_id))
        return;
    if (action == IO_ACTION_PULSE)
        return;
    // Each action other than a pulse fires two triggers: the general change first, then the one
    // for the state reached.
    scenario_run_triggered(SCENARIO_TRIGGER_OUTPUT_CHANGED, connection);
    scenario_run_triggered(state ? SCENARIO_TRIGGER_OUTPUT_ON : SCENARIO_TRIGGER_OUTPUT_OFF, connection);
}

bool io_connections_read_value(int64_t connection) {
    IoConnectionRecord c;
    if (!db_io_connection_get(connection, c) || c.id != connection || connection == 0) {
        tul_log_error(kTag, "Could not fetch I/O connection details from database\n");
        return false;
    }
    const bool output = c.type == IO_CONNECTION_OUTPUT;
    if (!on_this_module(c)) {
        bool state = false;
        if (!olep_request_io_state(c.moduleid.c_str(), c.io, output, true, &state)) {
            tul_log_error(kTag, "Could not read I/O connection over OLEP\n");
            return false;
        }
        return state;
    }
    uint32_t serial = 0;
    int number = 0;
    if (rem_split_port(c.io, &serial, &number))
        return output ? rem_relay_state(serial, number) : rem_input_state(serial, number);
    return output ? hal_get_output_state(c.io) : hal_get_input_state(c.io);
}

// This module's outputs are set first, then the others are asked for their state. A failure in the
// first step returns before any request is sent.
bool io_connections_init() {
    if (!io_connections_apply_all_schedule_states())
        return false;
    std::vector<IoConnectionRecord> others;
    if (!db_io_connection_list_of_other_modules(hal_local_module_id(), db_collect(others)))
        return false;
    for (const IoConnectionRecord &c : others)
        if (!c.moduleid.empty())
            request_state(c);
    return true;
}
