// What the access decisions ask of the tickets, and the hourly purge.
#include "tickets.h"

#include "ticket_anpr.h"
#include "ticket_db.h"
#include "ticket_core.h"
#include "ticket_hooks.h"
#include "ticket_scan.h"

#include "access/eventlog.h"
#include "access/passages.h"
#include "db/records.h"
#include "dblink/members.h"
#include "readers/readers.h"

#include <libtul/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Decides whether a code read at a passage lets its holder through as a ticket, and deletes old
// tickets from a detached background thread. A barcode is parsed, checked against the passage's
// direction, validated, and answered with an event log entry, a reader signal and, on a grant, an
// open action. A code without a user goes to the ANPR decision instead, and the caller acts on the
// result. The hooks sit behind a mutex and the module id source is an atomic, so either can be
// replaced while other threads read it.
constexpr const char *kTag = "TICKET";

std::mutex g_hooks_mutex;
ticket_hooks g_hooks{};
std::atomic<tickets_module_id_fn> g_module_id{nullptr};

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool listed(const std::vector<std::int64_t> &ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The passage's direction: 1 only into zone_1, 2 only into zone_2.
bool direction_allows(const PassageRecord &passage, const ZoneRecord &destination) {
    if (passage.direction == 1)
        return destination.id == passage.zone_1.id;
    if (passage.direction == 2)
        return destination.id == passage.zone_2.id;
    // Values other than 1 and 2 leave the passage open in both directions.
    return true;
}

struct Refusal {
    const char *message;
    int reason;
};

// Maps a validation state to its log text and the event log's own reason number, which differs
// from the state: TICKET_EXPIRED is state 2 but reason 1. A state without a case, TICKET_VALID
// among them, gets a null message, which the caller takes as a grant, so a new refusing state
// needs its case here.
Refusal refusal_of(int state) {
    switch (state) {
    case TICKET_PAYMENT_REQUIRED: return {"Ticket requires payment first\n", 4};
    case TICKET_EXPIRED: return {"Ticket is expired\n", 1};
    case TICKET_ZONE_NOT_ALLOWED: return {"Ticket doesn't give access to the zone\n", 2};
    case TICKET_PASSAGE_NOT_ALLOWED: return {"Ticket doesn't give access to the passage\n", 5};
    case TICKET_ERROR: return {"Ticket denied access for an unknown reason\n", 100};
    case TICKET_NOT_YET_VALID: return {"Ticket is not yet valid\n", 6};
    case TICKET_NOT_ENOUGH_CREDITS: return {"Ticket is doesn't have enough credits\n", 7};
    default: return {nullptr, 0};
    }
}

void open_passage(const PassageRecord &passage) {
    if (!passages_perform_action_on(passage, PASSAGE_ACTION_OPEN))
        tul_log_error("ACS", "Could not open passage %s\n", passage.name.c_str());
}

// The first round runs at once, the next an hour after the last one ended. The catch-all matters
// because an exception leaving a thread's function ends the whole process.
void purge_forever() {
    for (;;) {
        try {
            const tickets_module_id_fn source = g_module_id.load();
            // The source is read again each round, so one set after the thread started is picked
            // up by the next round. Until then the id is empty.
            const std::string module_id = source != nullptr ? source() : std::string();
            tickets_autopurge_round(module_id.c_str(), now_seconds());
        } catch (...) {
            tul_log_error(kTag, "Autopurge round failed\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3600000));
    }
}

} // namespace

void tickets_set_hooks(const ticket_hooks &hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = hooks;
}

// Returns a copy, so that the caller runs a hook without holding the mutex and a hook may itself
// call tickets_set_hooks.
ticket_hooks tickets_current_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void tickets_set_module_id_source(tickets_module_id_fn source) { g_module_id.store(source); }

bool tickets_autopurge_round(const char *local_module_id, std::int64_t now) {
    if (!members_autopurge_here(MEMBERS_PURGE_TICKETS, local_module_id))
        return false;
    TicketConfigRecord config;
    if (!db_ticket_config_get(config)) {
        tul_log_error(kTag, "Autopurge thread could not fetch the ticket configuration\n");
        return false;
    }
    if (!config.autopurge) {
        tul_log_info(kTag, "Autopurge is not enabled\n");
        return false;
    }
    // With now at 1700000000 and an age of 86400, tickets created before 1699913600 go.
    const std::int64_t before = now - config.autopurge_age;
    tul_log_info(kTag, "Removing tickets created before: %s\n", ticket_local_time(before).c_str());
    if (!db_ticket_delete_created_before(before)) {
        tul_log_error(kTag, "Could not perform autopurge query\n");
        return false;
    }
    tul_log_info(kTag, "Old tickets were automatically purged\n");
    return true;
}

void tickets_autopurge_start() {
    try {
        std::thread(purge_forever).detach();
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Error starting autopurge thread\n");
    }
}

int tickets_try_code(const ReaderRecord &reader, const PassageRecord &passage, int, const char *code) {
    const bool on_zone_1 = reader.zone == passage.zone_1.id;
    // The holder leaves the reader's zone for the other one: with zones 5 and 8, a reader in 5
    // gives left 5 and entered 8. A reader in neither zone is treated as standing in zone_2.
    const std::int64_t left = on_zone_1 ? passage.zone_1.id : passage.zone_2.id;
    const std::int64_t entered = on_zone_1 ? passage.zone_2.id : passage.zone_1.id;
    const int result = ticket_anpr_decide(reader, code != nullptr ? code : "", passage, left, entered, now_seconds());
    switch (result) {
    case TICKET_ANPR_GRANT: return TICKETS_GRANTED_OPEN;
    case TICKET_ANPR_PENDING: return TICKETS_GRANTED_ONLY;
    default: return TICKETS_NOT_A_TICKET;
    }
}

bool tickets_decide_barcode(const ReaderRecord &reader, const PassageRecord &passage, const ZoneRecord &source,
                            const ZoneRecord &destination, int type, const char *code) {
    TicketRecord ticket;
    if (!ticket_parse(type, code != nullptr ? code : "", ticket))
        return false;
    // This comes before ticket_validate, so a movement in the wrong direction costs an offline
    // ticket no credits. It also returns without the scan notice and the hook.
    if (!direction_allows(passage, destination)) {
        tul_log_info("ACS", "Movement from %s to %s is not allowed\n", source.name.c_str(), destination.name.c_str());
        readers_signal_access(reader, false);
        eventlog_write_ticket_denied(ticket.id, 3, passage.name, source.name, destination.name);
        return true;
    }
    // Both zones must be on the template's list. The ticket is then neither validated nor deleted,
    // so it remains for the later exit.
    if (ticket.tpl.type == TICKET_TYPE_ANPR && listed(ticket.tpl.allowed_zones, source.id) &&
        listed(ticket.tpl.allowed_zones, destination.id)) {
        tul_log_info("ACS", "Online ANPR ticket moving between internal zones, allowing access\n");
        eventlog_write_ticket_granted(ticket.id, passage.name, source.name, destination.name);
        readers_signal_access(reader, true);
        open_passage(passage);
        return true;
    }
    // Call this once per scan: for a valid offline ticket it also takes the credits.
    const int state = ticket_validate(ticket, destination.id, passage.id, now_seconds());
    const Refusal refusal = refusal_of(state);
    if (refusal.message == nullptr) {
        eventlog_write_ticket_granted(ticket.id, passage.name, source.name, destination.name);
        readers_signal_access(reader, true);
        open_passage(passage);
        // A paid online ticket is used up at the exit.
        if ((ticket.tpl.type == TICKET_TYPE_ONLINE || ticket.tpl.type == TICKET_TYPE_ANPR) &&
            !db_ticket_delete(ticket.id))
            tul_log_error(kTag, "Could not delete the used ticket %lli\n", static_cast<long long>(ticket.id));
    } else {
        tul_log_info("ACS", "%s", refusal.message);
        readers_signal_access(reader, false);
        eventlog_write_ticket_denied(ticket.id, refusal.reason, passage.name, source.name, destination.name);
    }
    // Sent for grants and refusals alike, once the outcome has been logged and signalled.
    ticket_scan_notice(ticket.id, reader.id, state);
    const ticket_hooks hooks = tickets_current_hooks();
    if (hooks.ticket_scanned)
        hooks.ticket_scanned(reader, ticket);
    return true;
}
