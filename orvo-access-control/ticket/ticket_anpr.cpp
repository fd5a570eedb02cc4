// Plate tickets. Cameras misread a character now and then, so a template
// may accept the nearest stored plate within its accuracy.
#include "ticket_anpr.h"

#include "ticket_core.h"
#include "ticket_db.h"
#include "ticket_hooks.h"
#include "ticket_scan.h"

#include "access/eventlog.h"
#include "db/records.h"

#include <libtul/log.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr const char *kTag = "TICKET";

long long ll(std::int64_t v) { return static_cast<long long>(v); }

bool listed(const std::vector<std::int64_t> &ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Prepares plates for the distance: cuts them to kTicketPlateMax, which bounds the work, and folds
// case. The cast to unsigned char is needed because toupper is undefined for negative values other
// than EOF.
std::string upper(const std::string &text) {
    std::string out = text.substr(0, kTicketPlateMax);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The reason of an access-refused entry for a validation state.
int denial_reason(int state) {
    // States without a reason of their own are logged as 100, the number that an entry refused by
    // anti-passback also gets.
    switch (state) {
    case TICKET_PAYMENT_REQUIRED: return 4;
    case TICKET_EXPIRED: return 1;
    case TICKET_ZONE_NOT_ALLOWED: return 2;
    case TICKET_PASSAGE_NOT_ALLOWED: return 5;
    case TICKET_NOT_YET_VALID: return 6;
    case TICKET_NOT_ENOUGH_CREDITS: return 7;
    default: return 100;
    }
}

// Gives an empty name when the zone is on neither side of the passage.
std::string zone_name(const PassageRecord &p, std::int64_t zone) {
    return p.zone_1.id == zone ? p.zone_1.name : p.zone_2.id == zone ? p.zone_2.name : std::string();
}

// Exact first, then (accuracy above 0) the nearest plate.
bool find_ticket(const TicketTemplateRecord &tpl, const std::string &plate, TicketRecord &ticket, bool &found,
                 bool log_fuzzy) {
    // The return value tells whether the database could be read and found tells whether there is a
    // ticket. Callers must check both, as no match is a success.
    found = false;
    if (!db_ticket_get_by_plate(tpl.id, plate, ticket))
        return false;
    found = ticket.id != 0;
    const std::int64_t accuracy = tpl.f.ints[ANPR_ACCURACY];
    // An exact match ends the search even if other plates are close. Accuracy 0 or below switches
    // the fuzzy search off, so case then matters too: ab123co does not find AB123CO.
    if (found || accuracy <= 0)
        return true;
    if (log_fuzzy)
        tul_log_info(kTag, "ANPR: no exact match for code '%s', trying fuzzy match (accuracy=%lld)\n", plate.c_str(),
                     ll(accuracy));
    if (!ticket_plate_fuzzy(tpl.id, plate, accuracy, ticket, found))
        return false;
    if (log_fuzzy) {
        if (found)
            tul_log_info(kTag, "ANPR: fuzzy match found for code '%s' -> ticket %lld\n", plate.c_str(), ll(ticket.id));
        else
            tul_log_info(kTag, "ANPR: no fuzzy match found for code '%s'\n", plate.c_str());
    }
    return true;
}

// Handles an entry that has passed the anti-passback check. Option 0 makes the ticket now and
// grants; options 1 and 2 leave it to a printer and can at best answer pending.
int create_at_entry(const TicketTemplateRecord &tpl, const std::string &plate, const PassageRecord &passage,
                    std::int64_t zone_left, std::int64_t zone_entered, std::int64_t now) {
    switch (tpl.f.ints[ANPR_CREATION_OPTION]) {
    case 1:
        tul_log_info(kTag, "ANPR: code '%s' stored, waiting for printer button (print_and_scan)\n", plate.c_str());
        return TICKET_ANPR_PENDING;
    case 2: {
        const ticket_hooks hooks = tickets_current_hooks();
        // A missing hook counts as -1, the same as no printer at the passage. Zero means a printer
        // was there but could not be triggered, and a positive result means it was.
        const int printed = hooks.print_at_passage ? hooks.print_at_passage(passage.id, tpl.id, plate.c_str()) : -1;
        if (printed < 0) {
            tul_log_warning(kTag, "ANPR: no printer found at passage for scan_and_print mode\n");
            return TICKET_ANPR_DENY;
        }
        if (printed == 0) {
            tul_log_error(kTag, "ANPR: could not trigger printer for code '%s'\n", plate.c_str());
            return TICKET_ANPR_DENY;
        }
        tul_log_info(kTag, "ANPR: printer triggered for code '%s' (scan_and_print)\n", plate.c_str());
        return TICKET_ANPR_PENDING;
    }
    case 0: {
        TicketRecord ticket;
        // The zone being left is recorded in the ticket, so after an entry from zone 11 the row
        // holds 11.
        if (!ticket_fill_from_template(tpl, zone_left, passage.id, 0, now, ticket)) {
            tul_log_error(kTag, "ANPR: could not create ticket for code '%s'\n", plate.c_str());
            return TICKET_ANPR_DENY;
        }
        // Cut to the same length that the distance compares, so no stored character is ignored
        // later.
        ticket.f.txts[TICKET_PLATE] = plate.substr(0, kTicketPlateMax);
        if (!ticket_store(ticket)) {
            tul_log_error(kTag, "ANPR: could not insert ticket for code '%s'\n", plate.c_str());
            return TICKET_ANPR_DENY;
        }
        // Runs after the store and needs the ticket's id and times. Its result is not checked: the
        // ticket exists by now and the entry is granted either way.
        if (tpl.f.ints[ANPR_ACCURACY] > 0)
            ticket_plate_sync(tpl.id, plate, tpl.f.ints[ANPR_ACCURACY], ticket);
        tul_log_info(kTag, "ANPR: entry granted for code '%s', ticket created\n", plate.c_str());
        eventlog_write_ticket_granted(ticket.id, passage.name, zone_name(passage, zone_left),
                                      zone_name(passage, zone_entered));
        return TICKET_ANPR_GRANT;
    }
    default:
        tul_log_error(kTag, "ANPR: unknown creation_option %d\n", static_cast<int>(tpl.f.ints[ANPR_CREATION_OPTION]));
        return TICKET_ANPR_DENY;
    }
}

} // namespace

// Levenshtein distance with a single row instead of a full table. After round i, row[j] holds the
// cost of turning the first i characters of a into the first j of b. For BA and AB the row goes
// from 0 1 2 to 1 1 1 and then 2 1 2, so the distance is 2.
int ticket_plate_distance(const std::string &a_in, const std::string &b_in) {
    const std::string a = upper(a_in), b = upper(b_in);
    std::vector<int> row(b.size() + 1);
    // Reaching j characters from nothing takes j insertions. If a is empty this row is already the
    // answer, so an empty text and ABC give 3.
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is kept before it is overwritten, because the next column needs it as
            // its diagonal neighbour.
            const int above = row[j];
            // The three choices are deleting a character of a, inserting one of b, and replacing,
            // which is free when both characters are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Compares the plate with each ticket of the template and loads the nearest within max_distance.
// False means a database error; no match returns true with found false.
bool ticket_plate_fuzzy(std::int64_t template_id, const std::string &plate, std::int64_t max_distance,
                        TicketRecord &ticket, bool &found) {
    found = false;
    std::vector<TicketPlate> plates;
    if (!db_ticket_plates(template_id, plates))
        return false;
    // Points into plates, so that vector must not change while best is in use. best_distance has
    // no meaning until best is set, hence the null test ahead of the comparison.
    const TicketPlate *best = nullptr;
    int best_distance = 0;
    for (const TicketPlate &p : plates) {
        const int d = ticket_plate_distance(plate, p.plate);
        tul_log_debug("DB", "ANPR fuzzy: comparing '%s' with '%s', distance=%d (max=%lld)\n", plate.c_str(),
                      p.plate.c_str(), d, ll(max_distance));
        // Strictly smaller: on equal distances the first by rowid stays.
        if (d <= max_distance && (best == nullptr || d < best_distance)) {
            best = &p;
            best_distance = d;
        }
    }
    if (best == nullptr) {
        tul_log_debug("DB", "ANPR fuzzy: no match within distance %lld for code '%s'\n", ll(max_distance),
                      plate.c_str());
        return true;
    }
    tul_log_debug("DB", "ANPR fuzzy: best match '%s' for code '%s' (distance=%d)\n", best->plate.c_str(),
                  plate.c_str(), best_distance);
    // The ticket chosen, not another one with the same plate.
    if (!db_ticket_get(best->id, ticket))
        return false;
    // If the row disappeared after the list was read, the ids differ and the result is no match.
    found = ticket.id == best->id;
    return true;
}

// Gives the other tickets with a similar plate the times of the fresh one. An exit may pick an
// older row left by a misread plate, and that row should not have run out earlier than the new
// ticket.
bool ticket_plate_sync(std::int64_t template_id, const std::string &plate, std::int64_t max_distance,
                       const TicketRecord &fresh) {
    std::vector<TicketPlate> plates;
    if (!db_ticket_plates(template_id, plates))
        return false;
    std::vector<std::int64_t> ids;
    for (const TicketPlate &p : plates) {
        // The fresh ticket is already in the table and would match itself at distance 0.
        if (p.id == fresh.id)
            continue;
        const int d = ticket_plate_distance(plate, p.plate);
        if (d <= max_distance) {
            tul_log_debug("DB", "ANPR sync: updating ticket %lld (code '%s', distance=%d)\n", ll(p.id),
                          p.plate.c_str(), d);
            ids.push_back(p.id);
        }
    }
    // Without similar tickets the update is skipped and the call still succeeds, logging 0.
    if (!ids.empty() &&
        !db_ticket_set_times(ids, fresh.f.ints[ONLINE_VALID_FROM], fresh.f.ints[ONLINE_LAST_STATE_CHANGE]))
        return false;
    tul_log_info("DB", "ANPR sync: updated %d similar tickets for code '%s'\n", static_cast<int>(ids.size()),
                 plate.c_str());
    return true;
}

// Decides one plate read. The reader's template and the passage are checked first, then the two
// zones select the case: both inside is a movement within the car park, leaving uses the ticket
// up, and entering goes on to create_at_entry. Database errors in the lookups deny.
int ticket_anpr_decide(const ReaderRecord &reader, const std::string &plate, const PassageRecord &passage,
                       std::int64_t zone_left, std::int64_t zone_entered, std::int64_t now) {
    if (reader.ticket_template == 0) {
        tul_log_debug(kTag, "Reader has no ANPR ticket template\n");
        return TICKET_ANPR_DENY;
    }
    TicketTemplateRecord tpl;
    // A successful read with id 0 means that no such template exists, so both conditions are
    // needed.
    if (!db_ticket_template_get(reader.ticket_template, tpl) || tpl.id == 0) {
        tul_log_error(kTag, "ANPR ticket template not found\n");
        return TICKET_ANPR_DENY;
    }
    if (tpl.type != TICKET_TYPE_ANPR) {
        tul_log_error(kTag, "Ticket template is not of ANPR type\n");
        return TICKET_ANPR_DENY;
    }
    // An empty list puts no limit on the passages.
    if (!tpl.allowed_passages.empty() && !listed(tpl.allowed_passages, passage.id)) {
        tul_log_info(kTag, "ANPR: passage '%lli' not in template allowed passages\n", ll(passage.id));
        return TICKET_ANPR_DENY;
    }
    const bool from_inside = listed(tpl.allowed_zones, zone_left);
    const bool to_inside = listed(tpl.allowed_zones, zone_entered);
    const std::string from = zone_name(passage, zone_left), to = zone_name(passage, zone_entered);
    if (!from_inside && !to_inside) {
        tul_log_debug(kTag, "ANPR: neither zone '%lli' nor '%lli' in template allowed zones\n", ll(zone_left),
                      ll(zone_entered));
        return TICKET_ANPR_DENY;
    }
    TicketRecord ticket;
    bool found = false;
    if (from_inside && to_inside) {
        // A movement inside needs an existing ticket, but does not validate it or use it up, so an
        // expired one still passes here.
        if (!find_ticket(tpl, plate, ticket, found, false) || !found) {
            tul_log_warning(kTag, "ANPR: internal zone movement denied for code '%s', no ticket found\n",
                            plate.c_str());
            return TICKET_ANPR_DENY;
        }
        tul_log_info(kTag, "ANPR: both zones in allowed zones, granting access for code '%s'\n", plate.c_str());
        return TICKET_ANPR_GRANT;
    }
    // A failed lookup refuses in both directions. It is kept apart from a missing ticket, so a
    // database error does not lead to a free exit.
    if (!find_ticket(tpl, plate, ticket, found, true))
        return TICKET_ANPR_DENY;
    if (from_inside) {
        if (!found) {
            // Written before the choice below, so a free exit and a refused one both leave an
            // event with the plate.
            eventlog_write_ticket_event(plate, passage.name, from, to);
            // Free exit covers a missing ticket; one that is found must still pass validation.
            if (tpl.f.ints[ANPR_FREE_EXIT] != 0) {
                tul_log_info(kTag, "ANPR: no ticket found for code '%s', allowing free exit\n", plate.c_str());
                return TICKET_ANPR_GRANT;
            }
            tul_log_info(kTag, "ANPR: no ticket found for code '%s', denying exit\n", plate.c_str());
            return TICKET_ANPR_DENY;
        }
        // The allowed zones are the car park's own: the one being left is
        // what the ticket was issued for, the street outside never is.
        const int state = ticket_validate(ticket, zone_left, passage.id, now);
        // Notice and hook come before the state is acted on, so they also learn of refused scans,
        // and they run while the ticket row still exists.
        ticket_scan_notice(ticket.id, reader.id, state);
        const ticket_hooks hooks = tickets_current_hooks();
        if (hooks.ticket_scanned)
            hooks.ticket_scanned(reader, ticket);
        if (state != TICKET_VALID) {
            tul_log_info(kTag, "ANPR: ticket for code '%s' failed validation (state=%d)\n", plate.c_str(), state);
            eventlog_write_ticket_denied(ticket.id, denial_reason(state), passage.name, from, to);
            return TICKET_ANPR_DENY;
        }
        // Deleting is what makes the ticket good for one exit. If it fails the error is logged and
        // the exit is granted all the same.
        if (!db_ticket_delete(ticket.id))
            tul_log_error(kTag, "ANPR: could not delete ticket for code '%s'\n", plate.c_str());
        tul_log_info(kTag, "ANPR: exit granted for code '%s'\n", plate.c_str());
        // Works from the local copy, as the row has normally been deleted by now.
        eventlog_write_ticket_granted(ticket.id, passage.name, from, to);
        return TICKET_ANPR_GRANT;
    }
    // The ticket may come from the fuzzy search: with accuracy 1 a ticket for CAR0001 also blocks
    // the entry of CAR0002. Without anti-passback an existing ticket is no obstacle and a further
    // one is made.
    if (found && passage.apb_active) {
        tul_log_info(kTag, "ANPR: entry denied for code '%s', ticket already exists and APB is active\n",
                     plate.c_str());
        eventlog_write_ticket_denied(ticket.id, 100, passage.name, from, to);
        return TICKET_ANPR_DENY;
    }
    return create_at_entry(tpl, plate, passage, zone_left, zone_entered, now);
}
