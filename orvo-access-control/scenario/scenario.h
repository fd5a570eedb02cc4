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

// Access decisions. The decision runs on the module eventing's dispatcher
// thread: none of these may wait for a reply that only that thread delivers.
struct ReaderRecord;
struct UserRecord;

// The PIN veto (pin) or badge veto scenarios of the reader; false when one
// refuses, or when they cannot be looked up.
bool scenario_veto_allows(const ReaderRecord &reader, bool pin, const UserRecord &user, const int64_t *groups,
                          int group_count);
// Codes that name nobody at the reader.
void scenario_run_unknown_pin(const ReaderRecord &reader, const char *code);
void scenario_run_unknown_code(const ReaderRecord &reader, const char *code);
void scenario_run_unknown_barcode(const ReaderRecord &reader, const char *code);
// The user with the groups of the decision.
void scenario_run_access_denied(const ReaderRecord &reader, const UserRecord &user, const int64_t *groups,
                                int group_count);
void scenario_run_access_granted(const ReaderRecord &reader, const UserRecord &user, const int64_t *groups,
                                 int group_count);
// A zone's population changed through a movement.
void scenario_run_zone_population(int64_t zone, int64_t old_population, int64_t new_population);
