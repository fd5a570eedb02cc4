#pragma once

// Entries this daemon writes to the replicated event log, and the log routes.
#include "db/records.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>

// Opens the queue file where entries wait while the database daemon is
// away, bounded in entries and bytes. False (logged) when it cannot be had:
// an entry the database cannot take is then lost, and logged.
bool eventlog_start_queue(const std::string &path, int64_t max_entries, int64_t max_bytes);
// Stops writing what waits; it stays in the file for the next start.
void eventlog_stop_queue();
// Entries waiting in the queue now.
int64_t eventlog_queued();

// The system event of a started daemon.
void eventlog_write_daemon_started();

// An operator's passage action: evt 1 open once, 2 stop, 3 close,
// 4 activate, 5 deactivate.
bool eventlog_write_passage_action(int evt, const std::string &passage_name);

// Why an access-denied entry was written: its `reason`.
enum eventlog_denial_reason : int {
    kReasonSchedule = 1,    // a group schedule forbids access now
    kReasonVeto = 2,        // a veto scenario refused
    kReasonNoAccess = 3,    // no group gives access there, or the QR code's password proof is wrong
    kReasonZoneFull = 4,    // the destination zone is full
    kReasonDirection = 6,   // the passage does not allow this way
    kReasonNotYetValid = 7, // a temporary user before the validity
    kReasonExpired = 8,     // a temporary user after the validity
    kReasonNoGlobalApb = 9, // the global anti-passback settings could not be read
    kReasonStrictZone = 10, // anti-passback: the user is not in the source zone
    kReasonPassback = 11,   // anti-passback: passback within the blanking or reset time
    // The movement could not be stored (the database daemon is away): the
    // door stays shut, and the refusal is in the event log like every other.
    kReasonMoveNotStored = 12,
};

// Access granted and denied (reason as the decision gives it). badge_code is
// the badge used, empty for PIN and QR codes. The user's PIN is never
// written: its key stays, empty.
bool eventlog_write_access_granted(const UserRecord &user, const std::string &passage, const std::string &from,
                                   const std::string &to, const std::string &badge_code);
bool eventlog_write_access_denied(int reason, const UserRecord &user, const std::string &passage,
                                  const std::string &from, const std::string &to, const std::string &badge_code);

// Codes that name nobody: entry type 3 unknown PIN, 4 unknown code,
// 6 inactive badge, 10 code without user.
enum eventlog_code_entry : int {
    EVENTLOG_UNKNOWN_PIN = 3,
    EVENTLOG_UNKNOWN_CODE = 4,
    EVENTLOG_INACTIVE_BADGE = 6,
    EVENTLOG_CODE_WITHOUT_USER = 10,
};
bool eventlog_write_code_entry(int type, const std::string &code, const std::string &reader,
                               const std::string &passage, const std::string &zone);

// System events with the local module id that a decision writes: its `evt`.
enum eventlog_system_event : int {
    kEventPassageUnreadable = 1, // the passage could not be read during a decision
    kEventUnknownPassage = 3,    // a code from a reader at an unknown passage
    kEventLookupFailed = 4,      // a lookup failed during a decision
    kEventPinLookupFailed = 5,   // the user could not be looked up by PIN
};
bool eventlog_write_system_event(int evt);

// Barcodes that are no ticket; plates read and corrected at cameras.
bool eventlog_write_unknown_barcode(int code_type, const std::string &data, const std::string &passage,
                                    const std::string &from, const std::string &to);
bool eventlog_write_plate_read(const std::string &code, const std::string &reader);
bool eventlog_write_plate_corrected(const std::string &old_code, const std::string &new_code,
                                    const std::string &reader);

// Tickets at a passage: granted (7), denied with the ticket reason (8), and
// the ticket event of a validation (13).
bool eventlog_write_ticket_granted(int64_t ticket_id, const std::string &passage, const std::string &from,
                                   const std::string &to);
bool eventlog_write_ticket_denied(int64_t ticket_id, int reason, const std::string &passage,
                                  const std::string &from, const std::string &to);
bool eventlog_write_ticket_event(const std::string &code, const std::string &passage, const std::string &from,
                                 const std::string &to);

// A remote I/O module went offline (level 3) or online; serial is its
// 24-bit serial number.
bool eventlog_write_rem_state(bool online, const std::string &name, uint32_t serial);

// A message of a scenario.
bool eventlog_write_scenario_message(const std::string &msg);

// Sees every entry a writer builds, before it is sent (tests). The data
// belongs to the writer: take a reference to keep it. The observer runs
// under a lock and must not write entries itself. Null: none.
typedef void (*eventlog_observer)(int level, int origin, int type, json_object *data, void *arg);
void eventlog_set_observer(eventlog_observer observer, void *arg);

// POST /apiv1/log/page, /apiv1/log/timewindow; DELETE /apiv1/log/delete,
// /apiv1/log/multiple, /apiv1/log/timewindow; the three WebSocket routes.
void eventlog_register_rest_routes();
void eventlog_register_ws_routes();
