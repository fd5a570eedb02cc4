// From a code event to the decision and what follows it. Everything is read
// locally; the only writes are the user's movement and the log entries, and
// nothing here waits for a reply that the module eventing's dispatcher
// thread (the one deciding) would have to deliver.
#include "decision.h"

#include "apb_decide.h"
#include "decision_steps.h"
#include "eventlog.h"
#include "passages.h"
#include "schedules.h"

#include "db/config_db.h"
#include "db/group_db.h"
#include "db/passage_db.h"
#include "db/reader_db.h"
#include "db/schedule_db.h"
#include "hal/hal.h"
#include "readers/readers.h"
#include "scenario/scenario.h"
#include "ticket/tickets.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace {

constexpr const char *kTag = "ACS";
// Limits the barcode in the log entry to 63 characters; the scenario for an unknown barcode still
// gets the full code.
constexpr std::size_t kBarcodeEntryMax = 63;

const char *c(const std::string &text) { return text.c_str(); }

void run_denied(const Decision &d, const std::vector<std::int64_t> &groups) {
    scenario_run_access_denied(d.reader, d.user, groups.data(), static_cast<int>(groups.size()));
}

// Reads the reader of a code event; false (logged) when there is none.
bool read_reader(std::int64_t id, bool barcode, ReaderRecord &reader) {
    // Besides a failed read, this catches a record that does not carry the requested id. Id 0 is
    // refused by itself, because a record with id 0 would pass the comparison.
    if (!db_reader_get(id, reader) || reader.id != id || id == 0) {
        if (barcode)
            tul_log_error("OLEP", "Received barcode from unknown reader: %lli\n", static_cast<long long>(id));
        else
            tul_log_error("OLEP", "Received code from unknown reader: %lli\n", static_cast<long long>(id));
        return false;
    }
    return true;
}

bool on_this_module(const ReaderRecord &reader) {
    const std::string local = hal_local_module_id();
    // Without the check for empty, a reader with no module id would match a module whose own id is
    // not known.
    return !local.empty() && reader.moduleid == local;
}

// False: the decision ended (logged and, for a missing passage, refused).
bool read_passage(Decision &d, std::int64_t passage, const char *missing_message) {
    // A failed read writes a system event but gives no signal at the reader; a passage that does
    // not exist goes through decision_fail, which does both.
    if (!db_passage_get(passage, d.passage)) {
        tul_log_error(kTag, "Could not lookup passage\n");
        eventlog_write_system_event(kEventPassageUnreadable);
        return false;
    }
    if (passage == 0 || d.passage.id != passage) {
        tul_log_error(kTag, "%s", missing_message);
        decision_fail(d, kEventUnknownPassage);
        return false;
    }
    // Relies on take_code having set d.zone. A reader in zone 1 leads to zone 2; any other zone
    // value is treated as the zone 2 side.
    const bool reader_on_zone_1 = d.zone == d.passage.zone_1.id;
    d.source = reader_on_zone_1 ? d.passage.zone_1 : d.passage.zone_2;
    d.destination = reader_on_zone_1 ? d.passage.zone_2 : d.passage.zone_1;
    return true;
}

bool temporary_validity(const Decision &d, std::int64_t now) {
    // A stop time of 0 means no limit, and the start time is then ignored as well.
    if (d.user.temp_stop == 0)
        return true;
    // Both ends are inclusive: with start 100 and stop 200, 99 is too early, 100 and 200 pass and
    // 201 is expired. The scenarios get all the user's groups, as those for the destination are
    // not looked up yet.
    if (now < d.user.temp_start) {
        tul_log_info(kTag, "%s %s is temporary and not yet allowed\n", c(d.user.firstname), c(d.user.lastname));
        decision_deny(d, kReasonNotYetValid, true, decision_group_ids(d.user.groups));
        return false;
    }
    if (d.user.temp_stop < now) {
        tul_log_info(kTag, "%s %s is temporary and expired\n", c(d.user.firstname), c(d.user.lastname));
        decision_deny(d, kReasonExpired, true, decision_group_ids(d.user.groups));
        return false;
    }
    return true;
}

bool direction_allows(const Decision &d) {
    bool allowed = true;
    // 1 permits only movement into zone 1, 2 only into zone 2, and 3 both ways. Other values leave
    // the movement allowed, without the debug line.
    switch (d.passage.direction) {
    case 3:
        tul_log_debug(kTag, "Movement from %s to %s is allowed\n", c(d.source.name), c(d.destination.name));
        break;
    case 1:
        allowed = d.destination.id == d.passage.zone_1.id;
        break;
    case 2:
        allowed = d.destination.id == d.passage.zone_2.id;
        break;
    default:
        break;
    }
    if (!allowed)
        tul_log_info(kTag, "Movement from %s to %s is not allowed\n", c(d.source.name), c(d.destination.name));
    return allowed;
}

// True when a link of the group forbids access now: an active forbidding
// schedule, or allowing schedules none of which is active.
bool schedules_forbid(const GroupRecord &group) {
    bool allowing = false;
    bool allowing_active = false;
    for (const GroupSchedule &link : group.schedules) {
        ScheduleRecord schedule;
        if (!db_schedule_get(link.id, schedule) || schedule.id != link.id) {
            tul_log_warning(kTag, "Group schedule %lli not be found\n", static_cast<long long>(link.id));
            continue;
        }
        const bool active = schedules_is_active(link.id);
        // An active forbidding schedule decides at once, whatever the allowing ones say and
        // wherever it stands in the list.
        if (active && !link.allowed)
            return true;
        if (link.allowed) {
            allowing = true;
            allowing_active = allowing_active || active;
        }
    }
    // One active allowing schedule is enough: of two, one active and one not, nothing is
    // forbidden. A group without links forbids nothing.
    return allowing && !allowing_active;
}

bool zone_full(const ZoneRecord &zone) {
    // Counted before the user enters, so reaching the limit is already full: population 8 with
    // offset 2 and max_users 10 leaves no place.
    return zone.population + zone.population_offset >= static_cast<std::int64_t>(zone.max_users);
}

// Capacity, then anti-passback; true when the user may pass and has moved.
bool capacity_and_apb(Decision &d, std::int64_t now) {
    // Comes before anti-passback, so a full zone neither uses up one of the user's extra attempts
    // nor stores a movement.
    if (zone_full(d.destination)) {
        tul_log_info("APB", "Denied access because zone is currently full\n");
        eventlog_write_access_denied(kReasonZoneFull, d.user, d.passage.name, d.source.name, d.destination.name,
                                     d.badge_code);
        return false;
    }
    GlobalApbRecord global;
    if (!db_global_apb_get(global)) {
        tul_log_error("APB", "Could not get the global APB settings\n");
        eventlog_write_access_denied(kReasonNoGlobalApb, d.user, d.passage.name, d.source.name, d.destination.name,
                                     d.badge_code);
        return false;
    }
    // Holds references to the user and zones of the decision, so after a grant the log and
    // scenarios that follow see the new state. The global record is local and must outlive the
    // request, which ends with this function.
    ApbRequest request{d.user, d.passage, d.source, d.destination, global, apb_combine(d.groups), d.badge_code, now};
    return apb_decide(request);
}

void decide_for_user(Decision &d) {
    // Read once, so that validity and anti-passback judge the same moment.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    tul_log_debug(kTag, "%s %s is requesting access to zone %s via passage %s at reader %s\n", c(d.user.firstname),
                  c(d.user.lastname), c(d.destination.name), c(d.passage.name), c(d.reader.name));
    if (!temporary_validity(d, now))
        return;
    if (!direction_allows(d)) {
        // The one refusal on this path that starts no scenarios, hence the empty group list.
        decision_deny(d, kReasonDirection, false, {});
        return;
    }
    // Only the groups that give access to the destination are loaded. From here on they replace
    // the user's full list for the veto, the schedules, anti-passback and the scenarios.
    if (!db_group_get_by_user_and_zone(d.user.id, d.destination.id, d.groups)) {
        tul_log_error(kTag, "Error looking up the user's groups which give access to the destination\n");
        decision_fail(d, kEventLookupFailed);
        return;
    }
    if (d.groups.empty()) {
        tul_log_info(kTag, "%s %s doesn't have access to %s\n", c(d.user.firstname), c(d.user.lastname),
                     c(d.destination.name));
        decision_deny(d, kReasonNoAccess, true, decision_group_ids(d.user.groups));
        return;
    }
    const std::vector<std::int64_t> groups = decision_group_ids(d.groups);
    if (!scenario_veto_allows(d.reader, d.type == kCodeTypePin, d.user, groups.data(),
                              static_cast<int>(groups.size()))) {
        tul_log_info(kTag, "Veto prevented %s %s from accessing %s\n", c(d.user.firstname), c(d.user.lastname),
                     c(d.destination.name));
        decision_deny(d, kReasonVeto, true, groups);
        return;
    }
    // Every group has to agree: one that forbids refuses the user even when another group would
    // let them in.
    for (const GroupRecord &group : d.groups) {
        if (schedules_forbid(group)) {
            tul_log_info(kTag, "Group schedules prevent access to %s\n", c(d.destination.name));
            decision_deny(d, kReasonSchedule, true, groups);
            return;
        }
    }
    if (!capacity_and_apb(d, now)) {
        tul_log_info(kTag, "Anti-passback prevented access to %s\n", c(d.destination.name));
        // decision_deny is not used here because capacity and anti-passback write their own denied
        // entry, and it would add a second one.
        decision_signal(d, false);
        run_denied(d, groups);
        return;
    }
    tul_log_info(kTag, "%s %s has access to %s\n", c(d.user.firstname), c(d.user.lastname), c(d.destination.name));
    decision_signal(d, true);
    eventlog_write_access_granted(d.user, d.passage.name, d.source.name, d.destination.name, d.badge_code);
    // The movement is already stored and the grant signalled, so a passage that does not open is
    // logged and the rest goes on.
    if (!passages_perform_action_on(d.passage, PASSAGE_ACTION_OPEN))
        tul_log_error(kTag, "Could not open passage %s\n", c(d.passage.name));
    scenario_run_access_granted(d.reader, d.user, groups.data(), static_cast<int>(groups.size()));
}

// The code decision from the passage on.
void decide_code(Decision &d, std::int64_t passage) {
    if (!read_passage(d, passage, "Received code from reader at unknown passage\n"))
        return;
    // Only an identified user goes through the rules; every other outcome ends the decision here.
    if (decision_identify(d) == Identified::user)
        decide_for_user(d);
}

void decide_barcode(Decision &d, std::int64_t passage) {
    if (!read_passage(d, passage, "Passage from barcode reader is unknown\n"))
        return;
    tul_log_debug(kTag, "Barcode requests access to %s via passage %s at reader %s\n", c(d.destination.name),
                  c(d.passage.name), c(d.reader.name));
    if (tickets_decide_barcode(d.reader, d.passage, d.source, d.destination, d.type, d.code.c_str()))
        return;
    if (d.reader.ticket_template != 0) {
        const int result = tickets_try_code(d.reader, d.passage, d.type, d.code.c_str());
        if (result == TICKETS_GRANTED_OPEN || result == TICKETS_GRANTED_ONLY) {
            decision_ticket_granted(d, result);
            return;
        }
    }
    tul_log_error(kTag, "No ticket matching the barcode\n");
    decision_signal(d, false);
    eventlog_write_unknown_barcode(d.type, db_fitted_text(d.code, kBarcodeEntryMax), d.passage.name, d.source.name,
                                   d.destination.name);
    scenario_run_unknown_barcode(d.reader, d.code.c_str());
}

// Catches everything, so a failed decision ends in the log and the calling thread goes on. An
// exception leaving a noexcept function would end the program.
template <typename Body> void guarded(Body body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for group slice (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
    } catch (...) {
        tul_log_error(kTag, "Access decision failed\n");
    }
}

} // namespace

void decision_signal(const Decision &d, bool granted) { readers_signal_access(d.reader, granted); }

// For decisions that break off on missing or unreadable data: the reader shows a refusal, but the
// log gets a system event in place of a denied entry for the user.
void decision_fail(const Decision &d, int evt) {
    decision_signal(d, false);
    eventlog_write_system_event(evt);
}

void decision_code_entry(const Decision &d, int entry) {
    eventlog_write_code_entry(entry, d.code, d.reader.name, d.passage.name, d.source.name);
}

void decision_ticket_granted(const Decision &d, int result) {
    decision_signal(d, true);
    // The passage is opened only for TICKETS_GRANTED_OPEN; the short-circuit keeps the action from
    // running for the other result.
    if (result == TICKETS_GRANTED_OPEN && !passages_perform_action_on(d.passage, PASSAGE_ACTION_OPEN))
        tul_log_error(kTag, "Could not open passage %s\n", c(d.passage.name));
}

// The signal and the denied entry belong together here, so callers must not write their own entry.
// The groups are used only when scenarios is true.
void decision_deny(const Decision &d, int reason, bool scenarios, const std::vector<std::int64_t> &groups) {
    decision_signal(d, false);
    eventlog_write_access_denied(reason, d.user, d.passage.name, d.source.name, d.destination.name, d.badge_code);
    if (scenarios)
        run_denied(d, groups);
}

std::vector<std::int64_t> decision_group_ids(const std::vector<GroupRecord> &groups) {
    std::vector<std::int64_t> ids;
    ids.reserve(groups.size());
    for (const GroupRecord &g : groups)
        ids.push_back(g.id);
    return ids;
}

// Same result for the user's own group links, which are a different type from the full group
// records above. The order of the list is kept in both.
std::vector<std::int64_t> decision_group_ids(const std::vector<UserGroup> &groups) {
    std::vector<std::int64_t> ids;
    ids.reserve(groups.size());
    for (const UserGroup &g : groups)
        ids.push_back(g.id);
    return ids;
}

namespace {

// What both kinds of code events do first on every module: the reader's last
// code; then only the reader's own module goes on.
bool take_code(int64_t reader, int64_t zone, int type, const char *code, bool barcode, Decision &d) {
    if (!read_reader(reader, barcode, d.reader))
        return false;
    d.zone = zone;
    d.type = type;
    // A null code becomes an empty string, since building a std::string from null is undefined.
    d.code = code != nullptr ? code : "";
    // Comes before the module check so that every module that knows the reader records the scan.
    // After it, only the reader's own module continues, which keeps several modules from deciding
    // the same code.
    readers_record_scan(reader, type, d.code.c_str(), nullptr);
    if (!on_this_module(d.reader)) {
        tul_log_info(kTag, barcode ? "Ignoring barcode not scanned on this hardware\n"
                                   : "Ignoring code not scanned on this hardware\n");
        return false;
    }
    return true;
}

} // namespace

void decision_access_code(int64_t reader, int64_t zone, int64_t passage, int type, const char *code) {
    guarded([&] {
        // Each event gets its own Decision, so nothing carries over from the one before.
        Decision d;
        if (take_code(reader, zone, type, code, false, d))
            decide_code(d, passage);
    });
}

void decision_barcode(int64_t reader, int64_t zone, int64_t passage, int type, const char *code) {
    guarded([&] {
        Decision d;
        if (!take_code(reader, zone, type, code, true, d))
            return;
        // Tests for the prefix only, as the search may start at position 0 alone: "ACSQR12" is
        // handled like a user code, while "12ACSQR" goes to the tickets.
        if (d.code.rfind("ACSQR", 0) == 0)
            decide_code(d, passage);
        else
            decide_barcode(d, passage);
    });
}
