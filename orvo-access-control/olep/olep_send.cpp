// The senders of module eventing: each builds its message with the fields
// in the order of the topic table and queues it.
#include "olep_internal.h"

#include "hal/hal.h"

#include <libmdbp/uid.h>

#include <string>

namespace {

// json-c writes members in the order they were added, so the order of the add calls in each sender
// is the order in the message.
json_object *new_message() { return json_object_new_object(); }

// Takes 64 bits, so versions, times in milliseconds and seconds are not cut short.
void add_int(json_object *o, const char *key, int64_t value) { json_object_object_add(o, key, json_object_new_int64(value)); }
void add_bool(json_object *o, const char *key, bool value) { json_object_object_add(o, key, json_object_new_boolean(value)); }
// A null value is sent as an empty string, so the field is present in any case.
void add_text(json_object *o, const char *key, const char *value) {
    json_object_object_add(o, key, json_object_new_string(value ? value : ""));
}
// Database ids go through libmdbp's own conversion and not through add_int; keep the two apart
// when adding a field.
void add_uid(json_object *o, const char *key, int64_t uid) { json_object_object_add(o, key, mdbp_uid_to_json_obj(uid)); }

// The temporary string lives until the call ends, and json-c makes its own copy within it.
void add_this_module(json_object *o) { add_text(o, "m", hal_local_module_id().c_str()); }

bool send_code_event(const char *topic, int64_t reader, int64_t zone, int64_t passage, int type, const char *code) {
    json_object *o = new_message();
    add_this_module(o);
    add_uid(o, "r", reader);
    add_uid(o, "z", zone);
    add_uid(o, "p", passage);
    add_int(o, "t", type);
    add_text(o, "c", code);
    return olep_queue(topic, o, reader);
}

// Serves the events and the answers to state requests alike. The module named is this one, since
// the state reported is that of its own board.
void send_io_event(const char *topic, int io, bool state) {
    json_object *o = new_message();
    add_this_module(o);
    add_int(o, "i", io);
    add_bool(o, "s", state);
    olep_send(topic, o);
}

} // namespace

// Here "m" names the module that is to act, not the sender. A command for this module takes the
// same way through the group and is carried out when it comes back.
void olep_send_output_command(const char *module_id, int io, int action, bool state, int64_t time_ms) {
    json_object *o = new_message();
    add_text(o, "m", module_id);
    add_int(o, "i", io);
    add_int(o, "a", action);
    add_bool(o, "s", state);
    add_int(o, "t", time_ms);
    olep_send("cmd/output", o);
}

// "a" holds the passage action and "o" the output action, unlike cmd/output, where "a" is the
// output action.
void olep_send_passage_command(int64_t passage, int passage_action, const char *module_id, int io, int action,
                               bool state, int64_t time_ms) {
    json_object *o = new_message();
    add_uid(o, "p", passage);
    add_int(o, "a", passage_action);
    add_text(o, "m", module_id);
    add_int(o, "i", io);
    add_int(o, "o", action);
    add_bool(o, "s", state);
    add_int(o, "t", time_ms);
    olep_send("cmd/passage", o);
}

// Laid out like the passage command, but the id goes in "d", because "i" is taken by the output
// number.
void olep_send_io_command(int64_t connection, int io_action, const char *module_id, int io, int action, bool state,
                          int64_t time_ms) {
    json_object *o = new_message();
    add_uid(o, "d", connection);
    add_int(o, "a", io_action);
    add_text(o, "m", module_id);
    add_int(o, "i", io);
    add_int(o, "o", action);
    add_bool(o, "s", state);
    add_int(o, "t", time_ms);
    olep_send("cmd/io", o);
}

// "z" is the zone name as text here, whereas in the code events it is the id of a zone.
void olep_send_timezone_command(const char *timezone, const char *zonename) {
    json_object *o = new_message();
    add_text(o, "t", timezone);
    add_text(o, "z", zonename);
    olep_send("cmd/set_timezone", o);
}

// Seconds since the Unix epoch, in UTC.
void olep_send_datetime_command(int64_t seconds) {
    json_object *o = new_message();
    add_int(o, "t", seconds);
    olep_send("cmd/set_datetime", o);
}

void olep_send_print_test_command(int64_t printer) {
    json_object *o = new_message();
    add_uid(o, "p", printer);
    olep_send("cmd/print_test", o);
}

bool olep_send_access_code_event(int64_t reader, int64_t zone, int64_t passage, int type, const char *code) {
    return send_code_event("evt/accesscode", reader, zone, passage, type, code);
}

bool olep_send_barcode_event(int64_t reader, int64_t zone, int64_t passage, int type, const char *code) {
    return send_code_event("evt/barcode", reader, zone, passage, type, code);
}

void olep_send_input_event(int input, bool state) { send_io_event("evt/input", input, state); }
void olep_send_output_event(int output, bool state) { send_io_event("evt/output", output, state); }

// "m" names the module that owns the input or output. The direction is not in the message; the
// topic alone carries it.
void olep_send_state_request(const char *module_id, int io, bool output) {
    json_object *o = new_message();
    add_text(o, "m", module_id);
    add_int(o, "i", io);
    olep_send(output ? "rqt/output" : "rqt/input", o);
}

// Has the same fields as an input or output event, so the topic is what marks it as an answer. The
// requester needs "m" and "i" to match it to its cache entry.
void olep_send_state_answer(int io, bool output, bool state) {
    send_io_event(output ? "rsp/output" : "rsp/input", io, state);
}

// Sent by tell_owner once the output has been switched; it names the passage and the action, but
// not the module that did it.
void olep_send_passage_done(int64_t passage, int action) {
    json_object *o = new_message();
    add_uid(o, "p", passage);
    add_int(o, "a", action);
    olep_send("rsp/passagecmd", o);
}

// The connection id travels in "i" here, although the command that led to it carries it in "d".
void olep_send_io_done(int64_t connection, int action) {
    json_object *o = new_message();
    add_uid(o, "i", connection);
    add_int(o, "a", action);
    olep_send("rsp/iocmd", o);
}

// The letters have their own meaning in this message: "s" is the update state as a number, not a
// boolean, and "i" is the step count, not an input or output.
void olep_send_heartbeat(const olep_update_status &status) {
    json_object *o = new_message();
    add_this_module(o);
    add_int(o, "c", status.current_version);
    add_int(o, "s", status.state);
    add_int(o, "t", status.target_version);
    add_int(o, "i", status.steps);
    olep_send("evt/hb", o);
}
