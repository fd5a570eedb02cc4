// The receive side: one message parsed, matched to its topic and handled.
// Every handler checks that all fields of its topic are present before it
// reads any of them.
#include "olep_internal.h"

#include "api/broadcast.h"
#include "system/system_commands.h"
#include "hal/hal.h"

#include <libmdbp/uid.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex actions_mutex;
olep_system_actions actions;

// Gives a copy, so the lock is released before an action runs: a slow action blocks nobody, and
// one that calls olep_set_system_actions does not deadlock. A null member means the real system
// function is used.
olep_system_actions system_actions() {
    std::lock_guard lock(actions_mutex);
    return actions;
}

// The fields of one message.
class Fields {
  public:
    explicit Fields(json_object *object) : object_(object) {}

    // The type test comes first, so a payload such as 5 or [1] counts as malformed instead of
    // being searched for keys. A key whose value is JSON null does count as present; the getters
    // then give 0, false or an empty text.
    bool has(std::initializer_list<const char *> keys) const {
        if (!json_object_is_type(object_, json_type_object))
            return false;
        for (const char *key : keys)
            if (!json_object_object_get_ex(object_, key, nullptr))
                return false;
        return true;
    }
    json_object *get(const char *key) const {
        json_object *value = nullptr;
        json_object_object_get_ex(object_, key, &value);
        return value;
    }
    // json-c clamps a number beyond the int range to its nearest limit instead of cutting off
    // bits. 4294967297 therefore reads as 2147483647 and fails a range check, where truncation
    // would have made it a valid 1.
    int integer(const char *key) const { return json_object_get_int(get(key)); }
    int64_t integer64(const char *key) const { return json_object_get_int64(get(key)); }
    bool boolean(const char *key) const { return json_object_get_boolean(get(key)) != 0; }
    // The pointer belongs to the JSON object and ends with the message; whoever needs the text
    // longer must copy it. It is never null, so handlers can pass it on unchecked.
    const char *text(const char *key) const {
        const char *value = json_object_get_string(get(key));
        return value ? value : "";
    }
    int64_t uid(const char *key) const { return mdbp_json_obj_to_uid(get(key)); }

  private:
    // Borrowed, not owned: the caller's JsonPtr must outlive this object and every value or text
    // taken from it.
    json_object *object_;
};

// Both ends are included.
bool in_range(int value, int low, int high) { return value >= low && value <= high; }

bool is_local_module(const char *module_id) {
    // A module that has no id yet is no module a message can name.
    const std::string local = hal_local_module_id();
    // Without the test for empty, a message whose "m" is null would read as an empty text and
    // match a board that has no id.
    return !local.empty() && local == module_id;
}

// Here "a" is the output action itself, 1 to 3. The empty owner marks a command that belongs to
// neither a passage nor an I/O connection. Whether "m" names this board is not tested here; the
// module id goes on to olep_dispatch_output.
void handle_output_command(const Fields &f) {
    if (!f.has({"m", "i", "a", "s", "t"}) || !in_range(f.integer("a"), OLEP_OUTPUT_SET, OLEP_OUTPUT_TOGGLE)) {
        tul_log_error(kOlepTag, "Malformed OLEP output action command\n");
        return;
    }
    olep_dispatch_output(f.text("m"), f.integer("i"), f.integer("a"), f.boolean("s"), f.integer64("t"), {});
}

// Carries two actions: "a" is what the passage does (1 to 12) and "o" what its output does (1 to
// 3). With "a" 8 and "o" 2 the output is pulsed, while the owner keeps 8 for its feedback.
void handle_passage_command(const Fields &f) {
    if (!f.has({"p", "a", "m", "i", "o", "s", "t"})) {
        tul_log_error(kOlepTag, "Malformed OLEP passage action command\n");
        return;
    }
    if (!in_range(f.integer("a"), 1, 12)) {
        tul_log_error(kOlepTag, "Invalid passage action in OLEP passage action\n");
        return;
    }
    if (!in_range(f.integer("o"), OLEP_OUTPUT_SET, OLEP_OUTPUT_TOGGLE)) {
        tul_log_error(kOlepTag, "Malformed OLEP output action command\n");
        return;
    }
    olep_owner owner{OLEP_OWNER_PASSAGE, f.uid("p"), f.integer("a")};
    olep_dispatch_output(f.text("m"), f.integer("i"), f.integer("o"), f.boolean("s"), f.integer64("t"), owner);
}

// Same layout as the passage command, but the owner is the connection in "d" and its action runs
// from 1 to 4. "i" remains the I/O number.
void handle_io_command(const Fields &f) {
    if (!f.has({"d", "a", "m", "i", "o", "s", "t"})) {
        tul_log_warning(kOlepTag, "Malformed OLEP I/O command\n");
        return;
    }
    if (!in_range(f.integer("a"), 1, 4)) {
        tul_log_error(kOlepTag, "Invalid I/O action in OLEP I/O command\n");
        return;
    }
    if (!in_range(f.integer("o"), OLEP_OUTPUT_SET, OLEP_OUTPUT_TOGGLE)) {
        tul_log_error(kOlepTag, "Malformed OLEP output action command\n");
        return;
    }
    olep_owner owner{OLEP_OWNER_IO_CONNECTION, f.uid("d"), f.integer("a")};
    olep_dispatch_output(f.text("m"), f.integer("i"), f.integer("o"), f.boolean("s"), f.integer64("t"), owner);
}

void handle_set_timezone(const Fields &f) {
    if (!f.has({"t", "z"})) {
        tul_log_error(kOlepTag, "Malformed OLEP timezone set command\n");
        return;
    }
    // A replacement action runs instead of the real system call, not in addition to it. The clock,
    // reboot and restart handlers follow the same pattern.
    if (auto apply = system_actions().apply_timezone)
        apply(f.text("t"), f.text("z"));
    else
        system_apply_timezone(f.text("t"), f.text("z"));
}

void handle_set_datetime(const Fields &f) {
    if (!f.has({"t"})) {
        tul_log_error(kOlepTag, "Malformed OLEP datetime set command\n");
        return;
    }
    if (auto set = system_actions().set_datetime)
        set(f.integer64("t"));
    else
        system_set_datetime(f.integer64("t"));
}

void handle_print_test(const Fields &f) {
    if (!f.has({"p"})) {
        tul_log_error(kOlepTag, "Malformed OLEP print test command\n");
        return;
    }
    const int64_t printer = f.uid("p");
    std::string module_id;
    // Every module receives the command, so each one looks up the owner of the printer, and an
    // unknown printer is logged on each of them.
    if (!olep_lookup(OLEP_OBJECT_PRINTER, printer, &module_id)) {
        tul_log_error(kOlepTag, "Print test command for unknown printer: %lli\n", static_cast<long long>(printer));
        return;
    }
    const olep_hooks hooks = olep_current_hooks();
    // On the modules that do not own the printer the command ends here without a log line, which
    // is the normal case.
    if (is_local_module(module_id.c_str()) && hooks.print_test)
        hooks.print_test(printer);
}

// Types 6 to 9 lie between the two accepted ranges and are rejected, as is anything above 24.
bool is_barcode_type(int type) { return in_range(type, 0, 5) || in_range(type, 10, 24); }

// When the code of the message being handled was read; unset for messages
// handled outside the dispatcher.
thread_local std::optional<std::chrono::steady_clock::time_point> arrival;

// False when no arrival time is set, so a message handled directly never counts as late. The
// comparison is strict: with the default bound a code aged exactly 2000 ms is still decided. The
// steady clock matters because cmd/set_datetime can move the wall clock, which must not age a code
// or make it young again.
bool past_decision_bound() {
    return arrival && std::chrono::steady_clock::now() - *arrival > std::chrono::milliseconds(olep_decision_bound_ms());
}

// Shared by both code topics; the flag selects the accepted types, the log texts and the hook.
// Access codes allow only types 1 and 2. The reader must be known before the age is looked at,
// because only its owner tells whether this module may refuse the code.
void handle_code(const Fields &f, bool barcode) {
    if (!f.has({"m", "r", "z", "p", "t", "c"}) ||
        !(barcode ? is_barcode_type(f.integer("t")) : in_range(f.integer("t"), 1, 2))) {
        tul_log_error(kOlepTag, barcode ? "Malformed OLEP barcode event\n" : "Malformed OLEP access code event\n");
        return;
    }
    const int64_t reader = f.uid("r");
    std::string module_id;
    if (!olep_lookup(OLEP_OBJECT_READER, reader, &module_id)) {
        if (barcode)
            tul_log_error(kOlepTag, "Received barcode from unknown reader: %lli\n", static_cast<long long>(reader));
        else
            tul_log_error(kOlepTag, "Received code from unknown reader: %lli\n", static_cast<long long>(reader));
        return;
    }
    // A door must not open for someone who has walked away.
    if (module_id == hal_local_module_id() && past_decision_bound()) {
        const std::string why =
            "not decided within " + std::to_string(static_cast<long long>(olep_decision_bound_ms())) + " ms";
        olep_refuse_code(reader, why.c_str());
        return;
    }
    const olep_hooks hooks = olep_current_hooks();
    auto hook = barcode ? hooks.barcode : hooks.access_code;
    if (hook)
        hook(reader, f.uid("z"), f.uid("p"), f.integer("t"), f.text("c"));
}

void handle_input_event(const Fields &f) {
    if (!f.has({"m", "i", "s"})) {
        tul_log_error(kOlepTag, "Malformed OLEP input change event\n");
        return;
    }
    const char *module_id = f.text("m");
    const int input = f.integer("i");
    const bool state = f.boolean("s");
    // Stored before the hooks run, so that a hook asking for the cached state already gets the new
    // one. The last argument is false for events and true for answers to a state request.
    olep_io_cache_store(module_id, input, false, state, false);
    const olep_hooks hooks = olep_current_hooks();
    if (hooks.passage_input_change)
        hooks.passage_input_change(module_id, input, state);
    // A missing hook gives 0, the same as an input that no connection names; either way the reader
    // and printer follow-ups are left out.
    const int64_t connection = hooks.io_state_change ? hooks.io_state_change(module_id, input, 2, state) : 0;
    if (connection == 0)
        return;
    if (hooks.reader_armed_change)
        hooks.reader_armed_change(connection, state);
    if (hooks.printer_condition_change)
        hooks.printer_condition_change(connection, state);
}

void handle_output_event(const Fields &f) {
    if (!f.has({"m", "i", "s"})) {
        tul_log_error(kOlepTag, "Malformed OLEP output change event\n");
        return;
    }
    olep_io_cache_store(f.text("m"), f.integer("i"), true, f.boolean("s"), false);
    const olep_hooks hooks = olep_current_hooks();
    // Type 1 is an output. The returned connection id is ignored, because the follow-ups exist for
    // inputs only.
    if (hooks.io_state_change)
        hooks.io_state_change(f.text("m"), f.integer("i"), 1, f.boolean("s"));
}

void handle_heartbeat(const Fields &f) {
    if (!f.has({"m", "c", "s", "t", "i"})) {
        tul_log_error(kOlepTag, "Malformed OLEP heartbeat event\n");
        return;
    }
    // The single letters map to current version, OTA state, target version and steps, in that
    // order.
    olep_store_module_state(f.text("m"), f.integer64("c"), f.integer("s"), f.integer64("t"), f.integer64("i"));
}

void handle_state_request(const Fields &f, bool output) {
    if (!f.has({"m", "i"})) {
        tul_log_error(kOlepTag, output ? "Malformed OLEP output state request\n"
                                       : "Malformed OLEP input state request\n");
        return;
    }
    // All modules see the request, but only the one it names answers; the others stay silent, so
    // the asker gets one answer.
    if (!is_local_module(f.text("m")))
        return;
    const int io = f.integer("i");
    // Read from the board and not from the cache, so the asker learns the real state at this
    // moment.
    olep_send_state_answer(io, output, output ? hal_get_output_state(io) : hal_get_input_state(io));
}

void handle_state_answer(const Fields &f, bool output) {
    if (!f.has({"m", "i", "s"})) {
        tul_log_error(kOlepTag, output ? "Malformed OLEP output state response\n"
                                       : "Malformed OLEP input state response\n");
        return;
    }
    // True marks this as the answer to a request, in contrast to the change events, which pass
    // false.
    olep_io_cache_store(f.text("m"), f.integer("i"), output, f.boolean("s"), true);
    const olep_hooks hooks = olep_current_hooks();
    if (hooks.io_state_change)
        hooks.io_state_change(f.text("m"), f.integer("i"), output ? 1 : 2, f.boolean("s"));
}

void handle_passage_done(const Fields &f) {
    if (!f.has({"p", "a"})) {
        tul_log_error(kOlepTag, "Malformed OLEP passage command response\n");
        return;
    }
    // Not const, because it is folded below: 7 becomes 1, 8 becomes 2 and 12 becomes 6. The range
    // check has to come first, since 13 would otherwise turn into a valid looking 7.
    int action = f.integer("a");
    if (!in_range(action, 1, 12)) {
        tul_log_error(kOlepTag, "Invalid passage action in OLEP passage command response\n");
        return;
    }
    // The web clients know the six actions; the rest are their variants.
    if (action > 6)
        action -= 6;
    api_broadcast_update(api_topic::passage_action, f.uid("p"), "action", json_object_new_int(action));
}

// "i" is the connection id here, whereas in cmd/io the connection is "d" and "i" the I/O number.
void handle_io_done(const Fields &f) {
    if (!f.has({"i", "a"})) {
        tul_log_error(kOlepTag, "Malformed OLEP I/O command response\n");
        return;
    }
    const int action = f.integer("a");
    if (!in_range(action, 1, 4)) {
        tul_log_error(kOlepTag, "Invalid I/O action in OLEP I/O command response\n");
        return;
    }
    api_broadcast_update(api_topic::io_connection_action, f.uid("i"), "action", json_object_new_int(action));
}

// The request names no module and its fields are not read, so it applies to each module that
// receives it.
void reboot_now() {
    if (auto reboot = system_actions().reboot)
        reboot();
    else
        system_reboot_board();
}

void restart_now() {
    if (auto restart = system_actions().restart)
        restart();
    else
        system_restart_daemon();
}

using Handler = void (*)(const Fields &);

struct Route {
    std::string_view topic;
    Handler handler;
};

// Topics stand without the "/orvo/olep/" prefix and must match in full. A handler that serves two
// topics is bound through a lambda without captures, which converts to the plain function pointer
// that Route holds. A new topic needs only its handler and a row here.
constexpr Route kRoutes[] = {
    {"cmd/output", handle_output_command},
    {"cmd/passage", handle_passage_command},
    {"cmd/io", handle_io_command},
    {"cmd/set_timezone", handle_set_timezone},
    {"cmd/set_datetime", handle_set_datetime},
    {"cmd/print_test", handle_print_test},
    {"evt/accesscode", [](const Fields &f) { handle_code(f, false); }},
    {"evt/barcode", [](const Fields &f) { handle_code(f, true); }},
    {"evt/input", handle_input_event},
    {"evt/output", handle_output_event},
    {"evt/hb", handle_heartbeat},
    {"rqt/input", [](const Fields &f) { handle_state_request(f, false); }},
    {"rqt/output", [](const Fields &f) { handle_state_request(f, true); }},
    {"rqt/reboot", [](const Fields &) { reboot_now(); }},
    {"rqt/restart_acs", [](const Fields &) { restart_now(); }},
    {"rsp/input", [](const Fields &f) { handle_state_answer(f, false); }},
    {"rsp/output", [](const Fields &f) { handle_state_answer(f, true); }},
    {"rsp/passagecmd", handle_passage_done},
    {"rsp/iocmd", handle_io_done},
};

struct TokenerFree {
    void operator()(json_tokener *tokener) const { json_tokener_free(tokener); }
};

} // namespace

void olep_set_system_actions(const olep_system_actions &a) {
    std::lock_guard lock(actions_mutex);
    actions = a;
}

// The arrival time reaches handle_code through the thread local variable, so the message must be
// handled on the calling thread. It is cleared afterwards, so that a later direct
// olep_handle_message on this thread does not inherit an old time.
void olep_handle_message_at(const char *topic, const char *payload, size_t length,
                            std::chrono::steady_clock::time_point arrived) {
    arrival = arrived;
    olep_handle_message(topic, payload, length);
    arrival.reset();
}

// For a code that is given up before it is handled. Only "r" is needed, to find the reader; type
// and code text are not checked. The denied feedback is given just when the reader belongs to this
// module, otherwise a log line is all.
void olep_refuse_code_message(const char *payload, size_t length, const char *why) {
    const int size = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    std::unique_ptr<json_tokener, TokenerFree> tokener(json_tokener_new());
    // A failed allocation or unusable JSON leaves a null object, which has() rejects, so both end
    // in the log line for a malformed event.
    tul::JsonPtr value(tokener ? json_tokener_parse_ex(tokener.get(), payload ? payload : "", size) : nullptr);
    const Fields f(value.get());
    if (!f.has({"r"})) {
        tul_log_error(kOlepTag, "Dropped a malformed code event: %s\n", why);
        return;
    }
    const int64_t reader = f.uid("r");
    std::string module_id;
    // The lookup has to succeed first; module_id means nothing otherwise.
    if (olep_lookup(OLEP_OBJECT_READER, reader, &module_id) && module_id == hal_local_module_id())
        olep_refuse_code(reader, why);
    else
        tul_log_warning(kOlepTag, "Dropped the code of reader %lli of another module: %s\n",
                        static_cast<long long>(reader), why);
}

// Parses first and looks at the topic afterwards, so invalid JSON is reported as such even on an
// unknown topic. The handler runs on the calling thread before this returns.
void olep_handle_message(const char *topic, const char *payload, size_t length) {
    if (topic == nullptr)
        return;
    std::unique_ptr<json_tokener, TokenerFree> tokener(json_tokener_new());
    if (!tokener) {
        tul_log_error(kOlepTag, "No memory for the RX JSON parser (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    // The parser takes an int length; a longer payload cannot be one message.
    const int size = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    tul::JsonPtr value(json_tokener_parse_ex(tokener.get(), payload ? payload : "", size));
    json_tokener_error error = json_tokener_get_error(tokener.get());
    // A number or literal at the very end is complete only once the parser
    // sees the end of the text.
    if (error == json_tokener_continue) {
        // For the payload 5 the first pass asks for more, as 57 could still follow. Length 1 of an
        // empty literal hands over its terminating zero, which ends the number. An object cut off
        // in the middle gets an error from the same step instead of waiting for more text.
        value.reset(json_tokener_parse_ex(tokener.get(), "", 1));
        error = json_tokener_get_error(tokener.get());
    }
    if (error != json_tokener_success) {
        tul_log_error(kOlepTag, "RX JSON is invalid (%d): %s\n", static_cast<int>(error),
                      json_tokener_error_desc(error));
        return;
    }
    const std::string_view full(topic);
    const std::string_view prefix(kOlepTopicPrefix);
    // substr shortens its result for a topic shorter than the prefix, so such a topic simply
    // compares unequal.
    if (full.substr(0, prefix.size()) == prefix) {
        const std::string_view name = full.substr(prefix.size());
        for (const Route &route : kRoutes) {
            if (route.topic == name) {
                // value keeps the object alive until the handler has returned, which Fields
                // depends on.
                route.handler(Fields(value.get()));
                return;
            }
        }
    }
    // Reached both for a topic outside the prefix and for an unlisted name under it.
    tul_log_warning(kOlepTag, "Unknown topic '%s'\n", topic);
}
