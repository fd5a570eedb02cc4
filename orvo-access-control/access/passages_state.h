#pragma once

// The door-state machine of a passage, free of any I/O so that every rule
// can be checked on its own.
#include "passages.h"

enum class passage_input_kind { opened, closed };

// The door state after the opened or closed input went to value, from the
// current state; installed tells whether each of the two inputs is fitted
// (input number 1 or more). An unchanged state is given back as it was.
int passage_next_door_state(int current, passage_input_kind input, bool value, bool opened_installed,
                            bool closed_installed);

// The door state from the inputs as read now: read false when an installed
// input could not be read.
struct passage_input_reading {
    bool installed = false;
    bool read = true;
    bool on = false;
};
int passage_door_state_from_inputs(const passage_input_reading &opened, const passage_input_reading &closed);
