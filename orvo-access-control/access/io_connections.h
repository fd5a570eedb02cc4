#pragma once

// I/O connections: a name for one input or output of one module, switched by
// operators, schedules and scenarios.
#include <json-c/json.h>

#include <cstdint>

struct IoConnectionRecord;

enum io_connection_type : int {
    IO_CONNECTION_OUTPUT = 1,
    IO_CONNECTION_INPUT = 2,
};

// Output actions.
enum io_connection_action : int {
    IO_ACTION_ON = 1,
    IO_ACTION_OFF = 2,
    IO_ACTION_PULSE = 3,
    IO_ACTION_TOGGLE = 4,
};

// Start-up: applies schedule states to this module's outputs and asks the
// other modules for the state of their connections.
bool io_connections_init();

// Re-applies the schedule state of every output of this module that has a
// schedule (after a schedule reload).
bool io_connections_apply_all_schedule_states();

// Carries out an output action (1..4); false when refused.
bool io_connections_perform_action(int64_t connection, int action);
bool io_connections_perform_action_on(const IoConnectionRecord &connection, int action);

// Switches an output of this module that has a schedule to what its
// schedule asks now (start-up, row changes); anything else is left alone.
// False when the connection cannot be read.
bool io_connections_apply_schedule_state(int64_t connection);

// Schedule loop listener: a schedule (id as unsigned decimal text) changed
// its activity.
void io_connections_schedule_event(const char *schedule_id, bool active);

// Module eventing: a state became known (type 1 output, 2 input). Gives the
// id of the connection on that I/O when its stored state changed (0: none,
// no change, or the change could not be stored), so that the follow-ups of
// an input run only for a real change.
int64_t io_connections_state_change(const char *module_id, int io, int type, bool state);
// Board layer: an output state restored at start-up, learnt by the
// connection on it.
void io_connections_output_restored(const char *module_id, int output, bool state);
// Module eventing: this module carried out an I/O connection command.
void io_connections_action_executed(int64_t connection, int action, const char *module_id, int io, bool state);

// Scenario conditions: the connection's current value.
bool io_connections_read_value(int64_t connection);

// The I/O connection family, POST /apiv1/io_connection/{id}/action, UPDATE
// /v1/io_connection/action.
void io_connections_register_rest_routes();
void io_connections_register_ws_routes();
// Database-event reactions of the io_connection table and the schedule
// listener.
void io_connections_register_events();

// The connection as the API serves it; null when it cannot be read or is gone.
json_object *io_connections_read_json(int64_t connection);
