#pragma once

// Ticket printers: print requests and the job that prints, hands out and
// reports one ticket, the printer routes and their database events.
#include <cstdint>
#include <string>

// What the printers ask of other parts; set by the daemon's wiring. A null
// member: no passage opens, a condition input reads as failed, no scenario
// runs, the module id is empty (no printer is this module's).
struct printers_hooks {
    // Passage action 1 (open once); false when the passage cannot be read.
    bool (*open_passage)(std::int64_t passage);
    // The state of an input connection; false when it cannot be had.
    bool (*input_active)(std::int64_t connection, bool &active);
    // Printer scenarios: paper low, faulty, paper resolved, fault resolved.
    void (*state_scenarios)(int trigger_source, std::int64_t printer);
    std::string (*local_module_id)();
    // Where "/v1/printer/event" goes; null: every WebSocket client.
    void (*event)(std::int64_t printer, std::int64_t ticket, int status);
};
void printers_set_hooks(const printers_hooks &hooks);

enum printers_request_result : int {
    PRINTERS_PRINTING = 1, // the job runs
    PRINTERS_REFUSED = 0,  // busy, conditions or delay: logged
    PRINTERS_FAILED = -1,  // the database or no memory
};
// A print request (a test print stores no ticket). The job runs on a thread
// of its own.
int printers_print_request(std::int64_t printer, bool test);
// The ANPR scan_and_print: the first printer at the passage that prints the
// template. 1 printing, 0 failed or refused, -1 no such printer.
int printers_print_at_passage(std::int64_t passage, std::int64_t template_id, const char *plate);
// An input of this module changed: printers with it as print input print on
// activation; printers with it as condition input forget the ticket of the
// last activation when it ends.
void printers_input_changed(std::int64_t connection, bool state);
// The test print of cmd/print_test.
void printers_print_test(std::int64_t printer);

// How many print jobs may run at once on this module.
inline constexpr int kPrintersMaxJobs = 16;
// Jobs still running (tests wait for them to end).
int printers_running_jobs();
// Waits up to timeout_ms for every job to end; false when some still run.
bool printers_wait_idle(int timeout_ms);

void printers_register_rest_routes();
void printers_register_ws_routes();
void printers_register_events();
