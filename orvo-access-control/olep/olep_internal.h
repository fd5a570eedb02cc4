#pragma once

// What the pieces of module eventing share among themselves, and the seams
// its tests and fuzzer use. Not for the rest of the daemon.
#include "olep.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char *kOlepTag = "OLEP";
constexpr const char *kOlepTopicPrefix = "/orvo/olep/";

// Queues one message for the broker; code_reader non-zero marks a code read
// at that reader (refused at the reader when it cannot go out in time).
// False when a code was refused (the decision queue is full).
bool olep_queue(const char *topic, json_object *object, int64_t code_reader);


// The handlers' view of the hooks the wiring set.
olep_hooks olep_current_hooks();

// Handles one message as the receive dispatcher does: parses exactly
// length bytes of payload and calls the handler of the topic (the full
// topic, prefix included). Safe on any input.
void olep_handle_message(const char *topic, const char *payload, size_t length);
// The same for a message whose code (if it is one) was read at arrived: a
// code of this module older than the decision bound is refused instead of
// decided.
void olep_handle_message_at(const char *topic, const char *payload, size_t length,
                            std::chrono::steady_clock::time_point arrived);
// A code message that finds the receive queue full: refused at its reader
// when the reader is this module's, else dropped; logged either way.
void olep_refuse_code_message(const char *payload, size_t length, const char *why);

// Output action dispatch. owner_kind 0: none, 1 passage, 2 I/O connection.
enum olep_owner_kind : int { OLEP_OWNER_NONE = 0, OLEP_OWNER_PASSAGE = 1, OLEP_OWNER_IO_CONNECTION = 2 };
struct olep_owner {
    int kind = OLEP_OWNER_NONE;
    int64_t id = 0;
    int action = 0;
};
bool olep_dispatch_output(const char *module_id, int port, int action, bool state, int64_t time_ms,
                          const olep_owner &owner);

// The I/O cache: stores a state (answered marks the answer to a request
// and wakes its waiter).
void olep_io_cache_store(const char *module_id, int io, bool output, bool state, bool answered);
// Forgets every entry (tests).
void olep_io_cache_clear();

// Where the handlers learn about database objects: the module id of a
// reader or printer, false when there is no such object. Tests put in
// their own; null restores the database.
enum olep_object_kind : int { OLEP_OBJECT_READER = 1, OLEP_OBJECT_PRINTER = 2 };
using olep_lookup_fn = bool (*)(int kind, int64_t id, std::string *module_id);
void olep_set_lookup(olep_lookup_fn lookup);
bool olep_lookup(int kind, int64_t id, std::string *module_id);

// Heartbeats received: the row of the module in memdb.module_state.
// Tests and the fuzzer put in their own; null restores the database.
using olep_module_state_fn = void (*)(const char *module_id, int64_t current_version, int ota_state,
                                      int64_t target_version, int64_t steps);
void olep_set_module_state_sink(olep_module_state_fn sink);
void olep_store_module_state(const char *module_id, int64_t current_version, int ota_state, int64_t target_version,
                             int64_t steps);

// One run of the heartbeat worker: reads the update IPC file named by the
// configuration and sends the heartbeat.
void olep_heartbeat_once();
// The update IPC file read; false when it cannot be read.
struct olep_update_status {
    int64_t current_version = 0;
    int state = 0;
    int64_t target_version = 0;
    int64_t steps = 0;
};
bool olep_read_update_status(const char *path, olep_update_status *status);

// What rqt/reboot, rqt/restart_acs, cmd/set_datetime and cmd/set_timezone
// do to the machine. Tests and the fuzzer put in their own; a null member
// runs the system command.
struct olep_system_actions {
    void (*reboot)() = nullptr;
    void (*restart)() = nullptr;
    void (*set_datetime)(int64_t seconds) = nullptr;
    void (*apply_timezone)(const char *timezone, const char *zonename) = nullptr;
};
void olep_set_system_actions(const olep_system_actions &actions);

// Senders used by module eventing itself (fields in the topic table's order).
void olep_send_state_request(const char *module_id, int io, bool output);
void olep_send_state_answer(int io, bool output, bool state);
void olep_send_passage_done(int64_t passage, int action);
void olep_send_io_done(int64_t connection, int action);
void olep_send_heartbeat(const olep_update_status &status);

// Where the start-up state pass reads the group's members; null restores
// the database daemon's member list.
using olep_members_fn = int (*)(int (*handler)(const struct mdbp_member *member, void *arg), void *arg);
void olep_set_member_source(olep_members_fn source);
