// Who a code names: a PIN, a user QR code or a badge, with the refusals of
// codes that name nobody and the ticket tries of readers that take tickets.
#include "decision_steps.h"

#include "eventlog.h"

#include "db/badge_db.h"
#include "db/user_db.h"
#include "people/user_qr.h"
#include "scenario/scenario.h"
#include "ticket/tickets.h"

#include <libtul/log.h>

#include <string_view>

namespace {

constexpr const char *kTag = "ACS";
constexpr std::string_view kQrPrefix = "ACSQR";

// Length is tested together with the prefix because qr_user_id and by_qr read the code at fixed
// offsets without further bounds checks. A code with the prefix but another length goes to the
// badge lookup.
bool is_user_qr(const std::string &code) {
    return code.size() == kUserQrLength && code.compare(0, kQrPrefix.size(), kQrPrefix) == 0;
}

// The user id from the even positions after the prefix: 16 lowercase
// hexadecimal digits, each followed by a decimal one, nothing else.
bool qr_user_id(const std::string &code, std::int64_t &id) {
    // Unsigned, so that shifting a digit into the top bit is well defined; sixteen digits of four
    // bits fill the 64 bits exactly.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // With the five-character prefix, pair 0 is read at offsets 5 and 6, and pair 15 at 35 and
        // 36.
        const char digit = code[kQrPrefix.size() + 2 * i];
        const char noise = code[kQrPrefix.size() + 2 * i + 1];
        int nibble = -1;
        if (digit >= '0' && digit <= '9')
            nibble = digit - '0';
        else if (digit >= 'a' && digit <= 'f')
            nibble = digit - 'a' + 10;
        // Uppercase A to F leaves nibble at -1 and is refused here. The second character of a pair
        // must be a decimal digit but adds nothing to the id.
        if (nibble < 0 || noise < '0' || noise > '9')
            return false;
        // The first digit ends up highest: after 1 and then a, the value is 1 * 16 + 10 = 26.
        value = value << 4 | static_cast<std::uint64_t>(nibble);
    }
    // Written only after all pairs have passed, so a refused code leaves the caller's id as it
    // was.
    id = static_cast<std::int64_t>(value);
    return true;
}

// A false return from the lookup means that it failed, while success with user id 0 means that
// nobody has this PIN. The two must stay apart: the first ends in a system event, the second in a
// refusal of the code.
Identified by_pin(Decision &d) {
    if (!db_user_get_by_pin(d.code, d.user)) {
        tul_log_error(kTag, "Could not lookup user by pin code\n");
        decision_fail(d, kEventPinLookupFailed);
        return Identified::ended;
    }
    if (d.user.id == 0) {
        // The PIN itself stays out of the log.
        tul_log_warning(kTag, "No user assigned to pin '%s'\n", "");
        decision_signal(d, false);
        // For this entry type eventlog_write_code_entry stores an empty code, so the PIN stays out
        // of the event log as well.
        decision_code_entry(d, EVENTLOG_UNKNOWN_PIN);
        scenario_run_unknown_pin(d.reader, d.code.c_str());
        return Identified::ended;
    }
    return Identified::user;
}

// Used where a QR code or badge leads to no one. There is no user to name, so the entry is a code
// entry and the scenario gets the raw code.
void unknown_code(const Decision &d) {
    decision_signal(d, false);
    decision_code_entry(d, EVENTLOG_UNKNOWN_CODE);
    scenario_run_unknown_code(d.reader, d.code.c_str());
}

// Here the user is known but not proven, so the refusal is an access-denied entry with a reason,
// and the denied scenarios run with the user's own groups.
void qr_mismatch(const Decision &d) {
    tul_log_warning(kTag, "User '%s %s' password hash does not match hash in QR code\n", d.user.firstname.c_str(),
                    d.user.lastname.c_str());
    decision_deny(d, kReasonNoAccess, true, decision_group_ids(d.user.groups));
}

// The id in the code is only a claim. The user is loaded first because user_qr_verify checks the
// code against that record, and only its valid result lets the decision go on.
Identified by_qr(Decision &d) {
    std::int64_t id = 0;
    if (!qr_user_id(d.code, id)) {
        tul_log_error(kTag, "Failed to convert user id '%s'\n", d.code.c_str());
        // This refusal writes the unknown-code entry but runs no scenario, unlike unknown_code.
        decision_signal(d, false);
        decision_code_entry(d, EVENTLOG_UNKNOWN_CODE);
        return Identified::ended;
    }
    tul_log_info(kTag, "Scanned QR code: '%s'\n", d.code.c_str());
    if (!db_user_get(id, d.user)) {
        tul_log_error(kTag, "Could not lookup user by QR code\n");
        decision_fail(d, kEventLookupFailed);
        return Identified::ended;
    }
    if (d.user.id == 0) {
        tul_log_warning(kTag, "QR code '%s' could not be linked to a user\n", d.code.c_str());
        unknown_code(d);
        return Identified::ended;
    }
    switch (user_qr_verify(d.code, d.user)) {
    case UserQrCheck::valid:
        return Identified::user;
    case UserQrCheck::malformed:
        // The logged part starts at offset 38: 5 for the prefix, 32 for the sixteen pairs and one
        // more position that is skipped.
        tul_log_error(kTag, "Failed to convert password hash str '%s'\n",
                      d.code.substr(kQrPrefix.size() + 33).c_str());
        unknown_code(d);
        return Identified::ended;
    // A check that could not be carried out says nothing about the user, so it is reported as a
    // failed lookup and not as a denial.
    case UserQrCheck::failed:
        tul_log_error(kTag, "Could not lookup user by QR code\n");
        decision_fail(d, kEventLookupFailed);
        return Identified::ended;
    // A user without a secret cannot prove a QR code, so this counts the same as a wrong proof.
    case UserQrCheck::no_secret:
    case UserQrCheck::mismatch:
        break;
    }
    qr_mismatch(d);
    return Identified::ended;
}

// A code that names no user, at a reader that takes tickets: true when the
// ticket part granted it.
bool ticket_granted(const Decision &d) {
    // Template 0 marks a reader that takes no tickets; the ticket part is not asked at all.
    if (d.reader.ticket_template == 0)
        return false;
    const int result = tickets_try_code(d.reader, d.passage, d.type, d.code.c_str());
    // Any other result returns false, and by_badge then carries out its own refusal of the code.
    if (result != TICKETS_GRANTED_OPEN && result != TICKETS_GRANTED_ONLY)
        return false;
    decision_ticket_granted(d, result);
    return true;
}

// Tickets are tried only after the badge lookup has found no badge or no user, so a badge that
// belongs to someone is never taken for a ticket.
Identified by_badge(Decision &d) {
    BadgeRecord badge;
    if (!db_badge_get_by_code(d.code, badge)) {
        tul_log_error(kTag, "Could not lookup badge info\n");
        decision_fail(d, kEventLookupFailed);
        return Identified::ended;
    }
    if (badge.id == 0) {
        if (ticket_granted(d))
            return Identified::ended;
        tul_log_warning(kTag, "Badge '%s' not found\n", d.code.c_str());
        unknown_code(d);
        return Identified::ended;
    }
    // A badge without an owner skips the lookup. The test below checks badge.user again for that
    // reason, and does not rely on what d.user holds.
    if (badge.user != 0 && !db_user_get(badge.user, d.user)) {
        tul_log_error(kTag, "Could not lookup user by badge code\n");
        decision_fail(d, kEventLookupFailed);
        return Identified::ended;
    }
    // Covers both a badge assigned to nobody and one whose user no longer turns up in the lookup.
    if (badge.user == 0 || d.user.id == 0) {
        if (ticket_granted(d))
            return Identified::ended;
        tul_log_warning(kTag, "No user assigned to badge '%s'\n", d.code.c_str());
        decision_signal(d, false);
        decision_code_entry(d, EVENTLOG_CODE_WITHOUT_USER);
        return Identified::ended;
    }
    // Checked after the user, since the denied scenario needs the user and the groups. An inactive
    // badge without a user is therefore logged as a code without user.
    if (!badge.active) {
        tul_log_warning(kTag, "Badge '%s' is not active\n", d.code.c_str());
        decision_signal(d, false);
        decision_code_entry(d, EVENTLOG_INACTIVE_BADGE);
        // Kept in a variable because the scenario call takes a bare pointer into it.
        const std::vector<std::int64_t> groups = decision_group_ids(d.user.groups);
        scenario_run_access_denied(d.reader, d.user, groups.data(), static_cast<int>(groups.size()));
        return Identified::ended;
    }
    // Set only once the badge is accepted; the refusals above leave it empty.
    d.badge_code = d.code;
    return Identified::user;
}

} // namespace

// The type is tested first, so a PIN is never read as a QR code or badge. On Identified::user,
// d.user is filled and the caller goes on; on Identified::ended, the feedback and the refusal or
// ticket grant are already done and the caller must add nothing.
Identified decision_identify(Decision &d) {
    if (d.type == kCodeTypePin)
        return by_pin(d);
    if (is_user_qr(d.code))
        return by_qr(d);
    return by_badge(d);
}
