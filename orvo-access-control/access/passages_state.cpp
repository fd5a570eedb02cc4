// The door-state machine of a passage, without any I/O.
#include "passages_state.h"

namespace {

// The rule of one input, seen from that input: "own" is the state it
// reports when on, "other_installed" whether the opposite input is fitted.
int next_for(int current, int own, int opposite, bool value, bool other_installed) {
    // With only the opened input fitted, its release must mean CLOSED; with both fitted the door
    // is merely between the two, so MOVING.
    const int released = other_installed ? PASSAGE_STATE_MOVING : opposite;
    if (current == PASSAGE_STATE_UNKNOWN)
        return value ? own : released;
    if (current == own || current == PASSAGE_STATE_BOTH)
        return value ? current : released;
    if (current == opposite)
        return value ? (other_installed ? PASSAGE_STATE_BOTH : own) : current;
    if (current == PASSAGE_STATE_MOVING)
        return value ? own : current;
    return current;
}

} // namespace

int passage_next_door_state(int current, passage_input_kind input, bool value, bool opened_installed,
                            bool closed_installed) {
    if (input == passage_input_kind::opened)
        return next_for(current, PASSAGE_STATE_OPENED, PASSAGE_STATE_CLOSED, value, closed_installed);
    return next_for(current, PASSAGE_STATE_CLOSED, PASSAGE_STATE_OPENED, value, opened_installed);
}

int passage_door_state_from_inputs(const passage_input_reading &opened, const passage_input_reading &closed) {
    if ((opened.installed && !opened.read) || (closed.installed && !closed.read))
        return PASSAGE_STATE_UNKNOWN;
    if (!opened.installed && !closed.installed)
        return PASSAGE_STATE_MOVING;
    if (!closed.installed)
        return opened.on ? PASSAGE_STATE_OPENED : PASSAGE_STATE_CLOSED;
    if (!opened.installed)
        return closed.on ? PASSAGE_STATE_CLOSED : PASSAGE_STATE_OPENED;
    if (opened.on)
        return closed.on ? PASSAGE_STATE_BOTH : PASSAGE_STATE_OPENED;
    return closed.on ? PASSAGE_STATE_CLOSED : PASSAGE_STATE_MOVING;
}
