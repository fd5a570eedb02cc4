#pragma once

// What other parts of the daemon ask of the scenario engine. The engine
// comes later; until then these run no scenario.
#include <cstdint>

// Trigger sources of the scenarios the parts before the engine start.
enum scenario_trigger : int {
    SCENARIO_TRIGGER_PASSAGE_OPENED = 6,
    SCENARIO_TRIGGER_INPUT_CHANGED = 7,
    SCENARIO_TRIGGER_INPUT_ON = 8,
    SCENARIO_TRIGGER_INPUT_OFF = 9,
    SCENARIO_TRIGGER_OUTPUT_CHANGED = 12,
    SCENARIO_TRIGGER_OUTPUT_ON = 13,
    SCENARIO_TRIGGER_OUTPUT_OFF = 14,
    SCENARIO_TRIGGER_PASSAGE_CLOSED = 16,
    SCENARIO_TRIGGER_PASSAGE_ACTIVATED = 17,
    SCENARIO_TRIGGER_PASSAGE_DEACTIVATED = 18,
};

// The scenarios with this trigger source and trigger id.
void scenario_run_triggered(int trigger_source, int64_t trigger_id);
// The scenarios triggered by an input of a module.
void scenario_run_io_triggered(const char *module_id, int input, bool state);
