#pragma once

// What other parts of the daemon ask of the scenario engine, and what the
// engine asks of them (set once by the wiring at start-up).
#include <cstdint>
#include <string>

// Trigger sources of scenarios (type 1 unless noted).
enum scenario_trigger : int {
    SCENARIO_TRIGGER_PIN_VETO = 1,   // type 2
    SCENARIO_TRIGGER_BADGE_VETO = 2, // type 2
    SCENARIO_TRIGGER_USER_GRANTED = 3,
    SCENARIO_TRIGGER_USER_DENIED = 4,
    SCENARIO_TRIGGER_ZONE_POPULATION = 5,
    SCENARIO_TRIGGER_PASSAGE_OPENED = 6,
    SCENARIO_TRIGGER_INPUT_CHANGED = 7,
    SCENARIO_TRIGGER_INPUT_ON = 8,
    SCENARIO_TRIGGER_INPUT_OFF = 9,
    SCENARIO_TRIGGER_GROUP_GRANTED = 10,
    SCENARIO_TRIGGER_GROUP_DENIED = 11,
    SCENARIO_TRIGGER_OUTPUT_CHANGED = 12,
    SCENARIO_TRIGGER_OUTPUT_ON = 13,
    SCENARIO_TRIGGER_OUTPUT_OFF = 14,
    SCENARIO_TRIGGER_READER_VETO = 15, // type 2
    SCENARIO_TRIGGER_PASSAGE_ACTIVATED = 16,
    SCENARIO_TRIGGER_PASSAGE_DEACTIVATED = 17,
    SCENARIO_TRIGGER_PASSAGE_CLOSED = 18,
    SCENARIO_TRIGGER_PRINTER_PAPER_LOW = 19,
    SCENARIO_TRIGGER_PRINTER_FAULTY = 20,
    SCENARIO_TRIGGER_PRINTER_PAPER_RESOLVED = 21,
    SCENARIO_TRIGGER_PRINTER_FAULT_RESOLVED = 22,
    SCENARIO_TRIGGER_TICKET_SCANNED = 23,
    SCENARIO_TRIGGER_UNKNOWN_BARCODE = 24,
    SCENARIO_TRIGGER_ANYONE_DENIED = 25,
    SCENARIO_TRIGGER_UNKNOWN_CODE = 26,
    SCENARIO_TRIGGER_UNKNOWN_PIN = 27,
    SCENARIO_TRIGGER_PRINT_VETO = 28, // type 2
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

// Reader drivers: whether the reader veto scenarios refuse the code (true:
// drop it; a failed lookup refuses).
bool scenario_reader_vetoes(int64_t reader, const char *code);
// Printers: whether a ticket may be printed; printer events (sources 19-22).
bool scenario_print_allowed(int64_t printer);
void scenario_run_printer_event(int trigger_source, int64_t printer);
// Tickets: a scanned ticket (its id text) at a reader.
void scenario_run_ticket_scanned(int64_t reader, const char *ticket);

// Schedule loop listener: the schedule scenarios of the schedule, on the
// first online module only.
void scenario_schedule_changed(const char *schedule_id, bool active);

// Runs the scenario now; for a veto scenario its answer, for the others
// whether its run started. Id 0 and unknown scenarios give false.
bool scenario_run_manual(int64_t scenario);

// A message of the message command; title is the e-mail subject or the
// push title (null for SMS and calls).
struct scenario_message {
    int kind; // 1 e-mail, 2 SMS, 3 phone call, 4 app notification
    const char *destination;
    const char *title;
    const char *text;
};

// What the engine asks of the other parts; a null member makes that
// command or parameter fail (logged), never crash.
struct PassageRecord;
class DbTransaction;
struct scenario_hooks {
    // A passage command of a run: the run's copy of the passage, and the
    // run's transaction that collects what the command stores.
    bool (*passage_action)(PassageRecord &passage, int action, DbTransaction &writes);
    int (*passage_state)(int64_t passage);
    bool (*io_action)(int64_t connection, int action);
    bool (*io_value)(int64_t connection);
    bool (*schedule_active)(int64_t schedule);
    bool (*eventlog_message)(const std::string &text);
    std::string (*local_module_id)();
    // The elected module of the site; false when the member list cannot be read.
    bool (*first_online_module)(const char *local_module_id, std::string *first);
    // Sends synchronously; on failure error_code and error_message say why.
    bool (*send_message)(const scenario_message &message, int *error_code, std::string *error_message);
    // The validation state of a ticket; false when it cannot be had.
    bool (*ticket_state)(const char *ticket, int *state);
    // Waits ms or less; false when the run is to stop. Null: the engine's
    // own wait, cut short by scenario_engine_stop.
    bool (*wait)(int ms);
};
void scenario_set_hooks(const scenario_hooks &hooks);

// Bounds of the runs: how deep scenarios may start scenarios (action 13)
// and how many event and schedule runs may go at once.
constexpr int kScenarioMaxDepth = 4;
constexpr int kScenarioMaxRuns = 32;

// The runs going now.
int scenario_active_runs();
// At shutdown: refuses new runs, cuts waits short and waits up to
// deadline_ms for the runs to end; false (logged with their number) when
// some are still going.
bool scenario_engine_stop(int deadline_ms);
// Tests: lets runs start again after a stop.
void scenario_engine_restart();
