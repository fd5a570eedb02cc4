// Print requests, with the printer's busy window, its condition input and
// the delay between prints, and the job thread that prints one ticket,
// falls back to another printer when this one is faulty, and opens the
// passage when the ticket is taken.
#include "printers.h"

#include "printer_db.h"
#include "printer_device.h"
#include "printer_layout.h"

#include "api/broadcast.h"
#include "db/reader_db.h"
#include "db/records.h"
#include "scenario/scenario.h"
#include "ticket/ticket_core.h"
#include "ticket/ticket_db.h"
#include "ticket/ticket_hooks.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

namespace {

constexpr const char *kTag = "PRINTER";
// An ANPR read this old no longer belongs to the car at the printer.
constexpr std::int64_t kPlateMaxAgeS = 30;
// Added to the retract time to form the busy window in printers_print_request. With a retract time
// of 3000 ms the window is 3 + 5 = 8 seconds; after that a stored busy flag with no running job
// behind it no longer blocks the printer.
constexpr std::int64_t kBusyMarginS = 5;

std::mutex g_hooks_lock;
printers_hooks g_hooks{};

// Returns a copy taken under the lock, so a hook is called without g_hooks_lock held and a caller
// sees one consistent set even if printers_set_hooks runs meanwhile.
printers_hooks hooks() {
    std::lock_guard<std::mutex> hold(g_hooks_lock);
    return g_hooks;
}

// The printers a job runs on (its fallback included) and when each job
// started. A second job on a device that has one is refused here, whatever
// the stored busy flag says.
std::mutex g_jobs_lock;
std::condition_variable g_jobs_done;
std::map<std::int64_t, std::int64_t> g_job_started;
// Counts jobs, not printers: a job that moved to its fallback has two entries in g_job_started but
// adds one here.
int g_jobs = 0;

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string local_module() {
    const printers_hooks h = hooks();
    return h.local_module_id ? h.local_module_id() : std::string();
}

bool store_state(const PrinterRecord &p) {
    if (db_printer_store_state(p))
        return true;
    tul_log_error(kTag, "Could not update the printer state in the database\n");
    return false;
}

void release(std::int64_t id) {
    {
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        g_job_started.erase(id);
    }
    g_jobs_done.notify_all();
}

// Counterpart of the ++g_jobs in printers_print_request. Each counted job has to come through here
// exactly once, or the limit fills up and printers_wait_idle never sees zero.
void job_ended() {
    {
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        --g_jobs;
    }
    g_jobs_done.notify_all();
}

// A set event hook replaces the broadcast instead of adding to it. Without memory for the JSON
// body the event is dropped and the job goes on.
void send_event(std::int64_t printer, std::int64_t ticket, int status) {
    const printers_hooks h = hooks();
    if (h.event) {
        h.event(printer, ticket, status);
        return;
    }
    json_object *body = json_object_new_object();
    if (body == nullptr)
        return;
    json_object_object_add(body, "printer", mdbp_uid_to_json_obj(printer));
    json_object_object_add(body, "ticket", mdbp_uid_to_json_obj(ticket));
    json_object_object_add(body, "status", json_object_new_int(status));
    api_broadcast(TUL_SERV_WS_CREATE, api_topic::printer_event, body);
}

// Events carry record.id, which stays the printer asked for even after take_fallback. The paper
// and fault handlers below use state_id instead, which then names the fallback, so that the state
// lands on the device that really has it.
void on_event(PrinterDevice &d, int status) { send_event(d.record.id, d.ticket, status); }

void state_scenarios(int source, std::int64_t printer) {
    const printers_hooks h = hooks();
    if (h.state_scenarios)
        h.state_scenarios(source, printer);
}

void on_paper_low(PrinterDevice &d, bool low) {
    if (low) {
        tul_log_warning(kTag, "Printer '%s' paper became low\n", d.record.name.c_str());
        on_event(d, PRINTER_EVENT_PAPER_LOW);
    } else {
        tul_log_info(kTag, "Printer '%s' low paper issue resolved\n", d.record.name.c_str());
    }
    if (!db_printer_set_paper_low(d.state_id, low))
        tul_log_error(kTag, "Could not store the paper state of printer %lli\n", static_cast<long long>(d.state_id));
    state_scenarios(low ? SCENARIO_TRIGGER_PRINTER_PAPER_LOW : SCENARIO_TRIGGER_PRINTER_PAPER_RESOLVED, d.state_id);
}

// Called on a change of the flag, which is why the old value in the log can be written as the
// opposite of the new one. It can run on the receiver thread as well as on the job thread.
void on_fault(PrinterDevice &d, bool fault) {
    tul_log_debug(kTag, "Printer %lli fault --> new: %s, old: %s, fallback: %s\n",
                  static_cast<long long>(d.state_id), fault ? "true" : "false", fault ? "false" : "true",
                  d.fallback_in_use ? "true" : "false");
    if (fault) {
        tul_log_warning(kTag, "Printer '%s' became faulty\n", d.record.name.c_str());
        on_event(d, PRINTER_EVENT_FAULTY);
    } else {
        tul_log_info(kTag, "Printer '%s' fault resolved\n", d.record.name.c_str());
    }
    if (!db_printer_set_fault(d.state_id, fault))
        tul_log_error(kTag, "Could not store the fault state of printer %lli\n", static_cast<long long>(d.state_id));
    state_scenarios(fault ? SCENARIO_TRIGGER_PRINTER_FAULTY : SCENARIO_TRIGGER_PRINTER_FAULT_RESOLVED, d.state_id);
}

// Takes the device lock because the receiver thread writes the flags while the job runs.
bool is_faulty(PrinterDevice &d) {
    std::lock_guard<std::mutex> hold(d.lock);
    return d.flags.fault;
}

// Open and start; the device then holds the stored states as its flags, so
// that only changes are reported.
bool open_and_start(PrinterDevice &d, const PrinterRecord &states) {
    {
        // The parser is reset here too, so no receiver may be running on this device;
        // take_fallback finishes the old job before it calls this.
        std::lock_guard<std::mutex> hold(d.lock);
        d.flags = Sk1Flags{};
        d.flags.paper_low = states.paper_low;
        d.flags.fault = states.fault;
        d.parser = Sk1StatusParser{};
    }
    // Set before the job starts, because the receiver thread started by start_job may call them
    // with the first report.
    d.callbacks = {on_event, on_paper_low, on_fault};
    if (!printer_open(d))
        return false;
    // A failed start still returns true, with the fault flag set, so that run_job finds the
    // printer faulty and can turn to the fallback. False is kept for a device that could not be
    // opened.
    if (!printer_call::start_job(d)) {
        std::lock_guard<std::mutex> hold(d.lock);
        d.flags.fault = true;
    }
    return true;
}

// Copies a recently read plate into an ANPR ticket whose template asks for it. It has to run
// before print_and_present, which stores and prints the ticket with the plate in it.
void link_plate(const PrinterRecord &p, TicketRecord &ticket) {
    if (ticket.tpl.type != TICKET_TYPE_ANPR)
        return;
    const std::int64_t option = ticket.tpl.f.ints[ANPR_CREATION_OPTION];
    if (option != 1 && option != 2)
        return;
    const std::int64_t now = now_s();
    bool linked = false;
    const bool read = db_reader_list_of_passage(p.passage, [&](const ReaderRecord &r) {
        // The first matching reader wins. A scan 30 seconds old still counts and one of 31 does
        // not; a scan time ahead of the clock is rejected, as its negative age would otherwise
        // pass the limit.
        if (!linked && r.ticket_template == p.template_id && !r.last_scan_code.empty() &&
            now - r.last_scan_time <= kPlateMaxAgeS && r.last_scan_time <= now) {
            ticket.f.txts[TICKET_PLATE] = r.last_scan_code;
            tul_log_info(kTag, "Linked ANPR code '%s' to printed ticket\n", r.last_scan_code.c_str());
            linked = true;
        }
        return true;
    });
    if (!read)
        tul_log_error(kTag, "Could not query readers at passage for ANPR code linking\n");
}

bool open_passage(const PrinterRecord &p) {
    if (p.passage == 0) {
        tul_log_info(kTag, "There is no passage connected to printer %lli\n", static_cast<long long>(p.id));
        return true;
    }
    tul_log_debug(kTag, "Opening passage '%lli'\n", static_cast<long long>(p.passage));
    const printers_hooks h = hooks();
    if (h.open_passage == nullptr || !h.open_passage(p.passage)) {
        tul_log_info(kTag, "Could not fetch the printer passage (%lli) from the database\n",
                     static_cast<long long>(p.passage));
        return false;
    }
    return true;
}

// Clears active before asking, so a missing hook leaves it false. Callers must still check the
// return value to tell a failed read from an input that is off.
bool condition_active(std::int64_t connection, bool &active) {
    const printers_hooks h = hooks();
    active = false;
    return h.input_active != nullptr && h.input_active(connection, active);
}

// Hands the job to the fallback printer; false when it cannot take it.
bool take_fallback(PrinterDevice &d, std::int64_t &claimed_fallback) {
    tul_log_warning(kTag, "Primary printer is faulty, trying fallback printer\n");
    PrinterRecord fallback;
    if (!db_printer_get(d.record.fallback_device, fallback)) {
        tul_log_error(kTag, "Could not retrieve the fallback printer from the database\n");
        return false;
    }
    if (fallback.id == 0) {
        tul_log_error(kTag, "The fallback device could not be found in the database\n");
        return false;
    }
    {
        // Check and claim happen under one lock, so two jobs cannot take the same fallback. A
        // printer that names itself as fallback is refused here as well, since its own job already
        // holds the claim.
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        if (g_job_started.count(fallback.id) != 0) {
            tul_log_warning(kTag, "Not printing on the fallback printer because it is busy\n");
            return false;
        }
        g_job_started[fallback.id] = now_s();
        // Handed out at once, so that run_job releases the claim even when a later step here
        // fails.
        claimed_fallback = fallback.id;
    }
    // The receiver thread polls the old file descriptor, so it is stopped before the descriptor is
    // closed.
    if (!printer_call::finish_job(d))
        tul_log_error(kTag, "Could not finish the printer job on the faulty printer\n");
    printer_close(d);
    // Only what is needed to reach the other device is replaced. The passage, condition input,
    // retract time and id remain those of the printer asked for, and the fallback's own fallback
    // is not followed.
    d.record.connection_type = fallback.connection_type;
    d.record.driver = fallback.driver;
    d.record.name = fallback.name;
    d.record.address = fallback.address;
    d.fallback_in_use = true;
    d.state_id = fallback.id;
    if (!open_and_start(d, fallback)) {
        tul_log_error(kTag, "Could not open the fallbacks printer's file descriptor\n");
        return false;
    }
    if (is_faulty(d)) {
        tul_log_error(kTag, "The fallback printer is also faulty\n");
        return false;
    }
    return true;
}

// Stores, prints and waits for the ticket to be taken, then opens the passage. Both early returns
// leave last_print_time as it was, so a failed print does not start the delay between prints.
void print_and_present(PrinterDevice &d, TicketRecord &ticket) {
    PrinterRecord &p = d.record;
    if (!d.test && !ticket_store(ticket)) {
        tul_log_error(kTag, "Could not create the ticket in the database\n");
        return;
    }
    d.ticket = ticket.id;
    on_event(d, PRINTER_EVENT_JOB_STARTED);
    if (!printer_print_ticket(d, ticket)) {
        // The ticket was stored before printing, so its row is removed again when no usable paper
        // came out. A test print stored nothing and has nothing to delete.
        if (!d.test && ticket.id != 0)
            db_ticket_delete(ticket.id);
        tul_log_error(kTag, "Could not print the ticket\n");
        return;
    }
    bool taken = false;
    // With a retract time of 3000 ms the wait for the ticket to leave is 4000 ms, long enough to
    // see the retraction itself. A timeout or a retracted ticket leaves taken false, and the
    // passage stays shut.
    printer_call::wait_for_presenter_ready(d, p.retract_time + 1000, taken);
    if (taken) {
        if (p.condition_input != 0) {
            // The input is read again because it may have gone off between the request and the
            // moment the ticket was taken. A failed read counts as off.
            bool active = false;
            if (condition_active(p.condition_input, active) && active)
                open_passage(p);
            else
                tul_log_info(kTag, "Condition input is not activated, will not open\n");
        } else {
            open_passage(p);
        }
    }
    // A ticket that was not taken leaves this false, so the same activation may print again and,
    // as a fresh condition, skips the delay.
    p.printed_during_condition_input = taken;
    p.last_print_time = now_s();
}

// Body of the job thread. A failing step only clears go or opened and falls through to the end, so
// that the busy flag, the claims and the job count are put back on every path.
void run_job(std::unique_ptr<PrinterDevice> device) {
    PrinterDevice &d = *device;
    // Copied because take_fallback overwrites parts of d.record, while the ticket and the stored
    // state must keep to the printer asked for.
    PrinterRecord original = d.record;
    std::int64_t fallback_claim = 0;
    const ticket_hooks th = tickets_current_hooks();
    bool go = true;
    if (th.print_allowed && !th.print_allowed(original.id)) {
        tul_log_info(kTag, "Veto scenario prevented the printer from printing a ticket\n");
        go = false;
    }
    TicketRecord ticket;
    if (go && !ticket_create(original.template_id, original.zone, original.passage, original.id, ticket)) {
        tul_log_error(kTag, "Could not generate a new ticket\n");
        go = false;
    }
    bool opened = false;
    if (go) {
        link_plate(original, ticket);
        opened = open_and_start(d, original);
        if (!opened)
            tul_log_error(kTag, "Error opening the printer's file descriptor\n");
    }
    // Reached with opened true even when start_job failed, since open_and_start passes that on as
    // a fault. From here opened means that the device in d, primary or fallback, is ready to
    // print.
    if (opened && is_faulty(d)) {
        if (original.fallback_device == 0) {
            tul_log_error(kTag, "The printer is faulty and no fallback device has been implemented\n");
            opened = false;
        } else {
            opened = take_fallback(d, fallback_claim);
        }
    }
    if (opened)
        print_and_present(d, ticket);
    // The state row belongs to the printer asked for, not to the fallback.
    PrinterRecord state = original;
    state.busy = false;
    // Taken from the device record, where print_and_present left the result. If nothing was
    // printed these are still the values from before the job, which also replace the start time
    // stored for the busy window.
    state.last_print_time = d.record.last_print_time;
    state.printed_during_condition_input = d.record.printed_during_condition_input;
    if (d.fd >= 0) {
        printer_call::finish_job(d);
        printer_close(d);
    }
    // Written while the claim is still held: a new job on this printer can store its own busy
    // state only after the release, so this write cannot overwrite it.
    if (!db_printer_store_state(state))
        tul_log_error(kTag, "Could not update the printer state at the end of the print ticket job\n");
    if (fallback_claim != 0)
        release(fallback_claim);
    release(original.id);
    // The device is destroyed before the count drops, so once printers_wait_idle returns true no
    // job still holds one.
    device.reset();
    job_ended();
}

} // namespace

void printers_set_hooks(const printers_hooks &h) {
    std::lock_guard<std::mutex> hold(g_hooks_lock);
    g_hooks = h;
}

// Checks the request in the caller's thread, claims the printer and starts run_job.
// PRINTERS_PRINTING means only that the thread was started; what becomes of the ticket is reported
// through events and the log.
int printers_print_request(std::int64_t id, bool test) {
    PrinterRecord p;
    if (!db_printer_get(id, p))
        return PRINTERS_FAILED;
    if (p.id == 0) {
        tul_log_error(kTag, "Printer %lli was not found in the database\n", static_cast<long long>(id));
        return PRINTERS_FAILED;
    }
    const std::int64_t now = now_s();
    const std::int64_t window = p.retract_time / 1000 + kBusyMarginS;
    // Held from the busy check to the claim below, so that two requests cannot both find the
    // printer idle. The input_active hook is called under this lock and must not call back into
    // functions that take it.
    std::unique_lock<std::mutex> jobs(g_jobs_lock);
    auto running = g_job_started.find(p.id);
    // The window counts from the start of the job that set the flag; a job
    // still running keeps the printer whatever its age.
    if (running != g_job_started.end() || (p.busy && now - p.last_print_time < window)) {
        tul_log_info(kTag, "Not printing because the printer is busy\n");
        return PRINTERS_REFUSED;
    }
    if (g_jobs >= kPrintersMaxJobs) {
        tul_log_warning(kTag, "Not printing on printer %lli: %d print jobs are running already\n",
                        static_cast<long long>(p.id), g_jobs);
        return PRINTERS_REFUSED;
    }
    // From here p is the idle state to return to: it goes into the device record and is stored
    // again if the thread cannot start.
    p.busy = false;
    if (p.condition_input != 0) {
        bool active = false;
        if (!condition_active(p.condition_input, active)) {
            tul_log_error(kTag, "Could not retrieve condition I/O state\n");
            return PRINTERS_REFUSED;
        }
        if (!active) {
            tul_log_info(kTag, "Condition input is not activated\n");
            return PRINTERS_REFUSED;
        }
        if (p.one_ticket_per_condition && p.printed_during_condition_input) {
            tul_log_info(kTag, "Ticket already printed during this condition activated period\n");
            return PRINTERS_REFUSED;
        }
    }
    // The first ticket of an activation ignores the minimum delay. With a delay of 60 seconds and
    // a print 45 seconds ago, a request is refused unless a condition input is set and no ticket
    // was taken during its current activation.
    const bool fresh_condition = p.condition_input != 0 && !p.printed_during_condition_input;
    const std::int64_t since = now - p.last_print_time;
    if (p.delay_between_prints != 0 && since < p.delay_between_prints && !fresh_condition) {
        tul_log_info(kTag, "Last print was %llis ago, which is less than the minimum delay of %llis\n",
                     static_cast<long long>(since), static_cast<long long>(p.delay_between_prints));
        return PRINTERS_REFUSED;
    }
    std::unique_ptr<PrinterDevice> device;
    try {
        // Allocated before the claim is made, so running out of memory leaves nothing to undo.
        device = std::make_unique<PrinterDevice>();
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "Could not reserve memory to print a ticket (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return PRINTERS_FAILED;
    }
    g_job_started[p.id] = now;
    ++g_jobs;
    // The claim now keeps other requests away, so the database write and the thread start need no
    // lock.
    jobs.unlock();
    PrinterRecord busy = p;
    busy.busy = true;
    // The stored start of the busy window is this job's start; the time of
    // the last print proper is kept by the job and stored at its end.
    busy.last_print_time = now;
    device->record = p;
    device->state_id = p.id;
    device->test = test;
    if (!store_state(busy)) {
        release(p.id);
        job_ended();
        return PRINTERS_FAILED;
    }
    try {
        // Nobody joins this thread; printers_wait_idle is the way to wait for its end. The thread
        // owns the device and, from here on, the duty to release the claim and the count.
        std::thread(run_job, std::move(device)).detach();
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Could not start the print job thread\n");
        // Stores the state from before the request, not busy and with the old print time, so the
        // failed start blocks neither the busy window nor the delay.
        store_state(p);
        release(p.id);
        job_ended();
        return PRINTERS_FAILED;
    }
    return PRINTERS_PRINTING;
}

int printers_print_at_passage(std::int64_t passage, std::int64_t template_id, const char *) {
    std::vector<PrinterRecord> printers;
    if (!db_printer_at_passage(passage, template_id, printers))
        return 0;
    if (printers.empty())
        return -1;
    // Only the first printer is asked; when it is busy or refuses, the others at the passage are
    // not tried.
    return printers_print_request(printers.front().id, false) == PRINTERS_PRINTING ? 1 : 0;
}

void printers_input_changed(std::int64_t connection, bool state) {
    const std::string module = local_module();
    std::vector<PrinterRecord> printers;
    // The end of an activation clears the printed flags, which makes the next activation fresh for
    // both the one-ticket rule and the delay. Nothing is printed on this edge.
    if (!state) {
        if (!db_printer_clear_condition_flags(connection))
            tul_log_error(kTag, "Could not clear the condition flags of the printers on input %lli\n",
                          static_cast<long long>(connection));
        return;
    }
    if (!db_printer_on_print_input(module, connection, printers)) {
        tul_log_error(kTag, "Could not read the printers on input %lli\n", static_cast<long long>(connection));
        return;
    }
    for (const PrinterRecord &p : printers)
        printers_print_request(p.id, false);
}

void printers_print_test(std::int64_t printer) { printers_print_request(printer, true); }

int printers_running_jobs() {
    std::lock_guard<std::mutex> hold(g_jobs_lock);
    return g_jobs;
}

bool printers_wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> hold(g_jobs_lock);
    // The wait gives up the lock while it sleeps, so ending jobs can count themselves down, and it
    // returns the state of the condition even on a timeout.
    return g_jobs_done.wait_for(hold, std::chrono::milliseconds(timeout_ms), [] { return g_jobs == 0; });
}
