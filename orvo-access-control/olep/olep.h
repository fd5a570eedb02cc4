#pragma once

// Module eventing: JSON messages on the topics under "/orvo/olep/" through
// the local broker, which hands every message to every module of the group,
// this one included. Senders queue and never wait for the network; the
// handlers run one after another on the receive dispatcher thread.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

// Output actions of the output commands.
enum olep_output_action : int {
    OLEP_OUTPUT_SET = 1,
    OLEP_OUTPUT_PULSE = 2,
    OLEP_OUTPUT_TOGGLE = 3,
};

// What the handlers call in the rest of the daemon. Set by the daemon's
// wiring before olep_start; a null member is skipped.
struct olep_hooks {
    // evt/input: the passage input change (module, input, value).
    void (*passage_input_change)(const char *module_id, int input, bool state);
    // cmd/passage carried out here on a board output: the passage's
    // feedback handling (passage id, owner action, module id).
    void (*passage_action_executed)(int64_t passage, int action, const char *module_id);
    // I/O connection state change (module, I/O number, type 1 output or
    // 2 input, value); gives the id of the input connection that names it
    // (0: none) so the reader and printer follow-ups can run.
    int64_t (*io_state_change)(const char *module_id, int io, int type, bool state);
    // cmd/io carried out here on a board output (connection id, owner
    // action, module id, I/O number, state).
    void (*io_action_executed)(int64_t connection, int action, const char *module_id, int io, bool state);
    // evt/input follow-ups for the input connection that names the input.
    void (*reader_armed_change)(int64_t connection, bool state);
    void (*printer_condition_change)(int64_t connection, bool state);
    // evt/accesscode and evt/barcode: the reader's last code and the code
    // decision (reader, zone, passage, code type, code text).
    void (*access_code)(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
    void (*barcode)(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
    // cmd/print_test for a printer of this module.
    void (*print_test)(int64_t printer);
    // A code read here could not reach the decision in time (the local
    // broker was away, or the send queue full): the reader gives the
    // feedback of a denied decision. The log line is written already.
    void (*code_refused)(int64_t reader);
};
void olep_set_hooks(const olep_hooks &hooks);

// How long a code may wait for the local broker before it is refused
// instead of decided (milliseconds; default 2000). Set from the daemon's
// configuration before olep_start.
constexpr int64_t kOlepDefaultDecisionBoundMs = 2000;
void olep_set_decision_bound_ms(int64_t bound_ms);
int64_t olep_decision_bound_ms();

// The decision queue: the codes read here that wait to reach the broker
// or to come back from it, and the codes received that wait for the
// dispatcher. Past its bound a new code is refused at its reader (with a
// log line) instead of queued. It holds what a broker restart queues at
// a busy site (a second or two of codes, as many as the send queue), and
// the decision bound refuses whatever waited too long however many wait.
// 0 restores the default.
constexpr std::size_t kOlepDefaultDecisionQueueBound = 1024;
void olep_set_decision_queue_bound(std::size_t bound);
std::size_t olep_decision_queue_length();
bool olep_decision_queue_full();
// A code of this module's reader that is not decided: the log line
// "Refused code at reader %lli: <why>", then the reader's denied feedback.
void olep_refuse_code(int64_t reader, const char *why);

// Pipes, the receive dispatcher and send threads, the client thread and
// the heartbeat worker.
bool olep_start();

// Start-up: for every other controller member, asks with a wait for the
// state of each input and output its passages name.
void olep_learn_remote_io_states();

// Queues one message; takes the reference of object. topic is the part
// after "/orvo/olep/".
void olep_send(const char *topic, json_object *object);

// Senders (fields as the topic table orders them).
void olep_send_output_command(const char *module_id, int io, int action, bool state, int64_t time_ms);
void olep_send_passage_command(int64_t passage, int passage_action, const char *module_id, int io, int action,
                               bool state, int64_t time_ms);
void olep_send_io_command(int64_t connection, int io_action, const char *module_id, int io, int action, bool state,
                          int64_t time_ms);
void olep_send_timezone_command(const char *timezone, const char *zonename);
void olep_send_datetime_command(int64_t seconds);
void olep_send_print_test_command(int64_t printer);
// False: the decision queue was full and the code refused at its reader.
bool olep_send_access_code_event(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
bool olep_send_barcode_event(int64_t reader, int64_t zone, int64_t passage, int type, const char *code);
void olep_send_input_event(int input, bool state);
void olep_send_output_event(int output, bool state);

// An output command of a passage (kind 1) or I/O connection (kind 2) was
// carried out: the owner's feedback handling, then "rsp/passagecmd" or
// "rsp/iocmd".
void olep_owner_done(int kind, int64_t owner, int action, const char *module_id, int port, bool state);

// The state of an input (output false) or output of a module. With ask set
// the module is asked and the answer awaited for up to 1000 ms (failure and
// false on timeout); otherwise the cached state is given.
bool olep_request_io_state(const char *module_id, int io, bool output, bool ask, bool *state);

// PUT /apiv1/io/output/state
void olep_register_routes();

// Tests: where queued messages go instead of the send pipe (topic is the
// full topic, payload the JSON text); null restores the send pipe.
using olep_sender_fn = void (*)(const char *topic, const char *payload, size_t length);
void olep_set_sender(olep_sender_fn sender);
