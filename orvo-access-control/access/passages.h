#pragma once

// Passages: doors, gates and barriers between two zones, driven through up
// to four outputs and watched through up to three inputs on any module.
#include <json-c/json.h>

#include <cstdint>

struct PassageRecord;
class DbTransaction;

// Door states.
enum passage_door_state : int {
    PASSAGE_STATE_UNKNOWN = 0,
    PASSAGE_STATE_OPENED = 1,
    PASSAGE_STATE_CLOSED = 2,
    PASSAGE_STATE_MOVING = 3,
    PASSAGE_STATE_BOTH = 4,
};

// Passage actions; operators ask for the same ones with 6 added.
enum passage_action : int {
    PASSAGE_ACTION_OPEN = 1,
    PASSAGE_ACTION_STOP = 2,
    PASSAGE_ACTION_CLOSE = 3,
    PASSAGE_ACTION_ACTIVATE = 4,
    PASSAGE_ACTION_DEACTIVATE = 5,
    PASSAGE_ACTION_TOGGLE = 6,
    PASSAGE_OPERATOR_OFFSET = 6,
};

// Start-up and after a full copy: switches the hold-open output of every
// activated passage with an output on this module on again.
bool passages_init_local();

// Carries out an action (1..12) on the passage; false when it is refused or
// cannot be stored.
bool passages_perform_action(int64_t passage, int action);
// The same on a passage already read (decisions, scenarios, tickets).
bool passages_perform_action_on(const PassageRecord &passage, int action);
// The same with the activated state added to the caller's transaction
// instead of written at once (a scenario run commits its own); passage
// takes the state it will have, so later actions of the run see it.
bool passages_perform_action_in(PassageRecord &passage, int action, DbTransaction &writes);

// Module eventing: an input of a module changed.
void passages_input_change(const char *module_id, int input, bool state);
// Module eventing: this module carried out a passage command on its board.
void passages_action_executed(int64_t passage, int action, const char *module_id);

// The door state from the installed inputs, read through the module
// eventing (scenario conditions).
int passages_current_state(int64_t passage);

// The passage family, POST /apiv1/passage/action, UPDATE /v1/passage/action.
void passages_register_rest_routes();
void passages_register_ws_routes();
// Database-event reactions of the passage table.
void passages_register_events();

// The passage as the API serves it; null when it cannot be read or is gone.
json_object *passages_read_json(int64_t passage);
