// Connects the parts that react to database events with the dispatcher,
// before and after the database link comes up.
#include "wiring.h"

#include "access/apb.h"
#include "access/decision.h"
#include "access/eventlog.h"
#include "access/io_connections.h"
#include "access/passages.h"
#include "access/schedules.h"
#include "access/users.h"
#include "dblink/db_events.h"
#include "dblink/db_link.h"
#include "dblink/members.h"
#include "fieldbus/rem.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "people/people.h"
#include "places/places.h"
#include "printer/printers.h"
#include "printer/printer_device.h"
#include "readers/readers.h"
#include "auth/credentials.h"
#include "auth/guard.h"
#include "db/records.h"
#include "modules/module_db.h"
#include "scenario/scenario.h"
#include "system/system_commands.h"
#include "system/system_routes.h"
#include "ticket/ticket_hooks.h"
#include "ticket/tickets.h"

#include <libtul/config.h>

#include <libnimbra-api/message.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void board_hooks() {
    hal_hooks hooks{};
    hooks.output_event = olep_send_output_event;
    hooks.input_event = olep_send_input_event;
    hooks.input_scenarios = scenario_run_io_triggered;
    hooks.output_restored = io_connections_output_restored;
    hal_set_hooks(hooks);
}

void field_bus_hooks() {
    rem_hooks hooks{};
    hooks.output_event = olep_send_output_event;
    hooks.input_event = olep_send_input_event;
    hooks.input_scenarios = scenario_run_io_triggered;
    hooks.owner_done = olep_owner_done;
    hooks.state_event = eventlog_write_rem_state;
    rem_set_hooks(hooks);
}

void eventing_hooks() {
    olep_hooks hooks{};
    hooks.passage_input_change = passages_input_change;
    hooks.passage_action_executed = passages_action_executed;
    hooks.io_state_change = io_connections_state_change;
    hooks.io_action_executed = io_connections_action_executed;
    hooks.reader_armed_change = readers_input_changed;
    hooks.access_code = decision_access_code;
    hooks.barcode = decision_barcode;
    hooks.code_refused = readers_signal_refused;
    hooks.printer_condition_change = printers_input_changed;
    hooks.print_test = printers_print_test;
    olep_set_hooks(hooks);
}

bool schedule_active(int64_t schedule) { return schedules_is_active(schedule); }

bool eventlog_message(const std::string &text) { return eventlog_write_scenario_message(text); }

bool reader_veto(int64_t reader, const char *code) { return scenario_reader_vetoes(reader, code); }

// A rule's message goes out through the cloud platform; the library gives
// e-mails and app notifications their subject and title.
bool cloud_send_message(const scenario_message &message, int *error_code, std::string *error_message) {
    nb_message_send_result result{};
    const bool sent = nb_message_send(message.kind, message.destination, message.text, &result);
    if (error_code != nullptr)
        *error_code = result.code;
    if (error_message != nullptr)
        *error_message = result.message;
    return sent;
}

// A scanned ticket goes on a run's stack as "<id>:<validation state>": the
// state a rule asks for is the one of that scan, which an offline ticket
// keeps nowhere else.
void ticket_scanned(const ReaderRecord &reader, const TicketRecord &ticket) {
    const std::string text = std::to_string(ticket.id) + ":" + std::to_string(ticket.validation_state);
    scenario_run_ticket_scanned(reader.id, text.c_str());
}

bool ticket_state(const char *ticket, int *state) {
    const char *colon = ticket != nullptr ? std::strrchr(ticket, ':') : nullptr;
    if (colon == nullptr || colon[1] == '\0')
        return false;
    char *end = nullptr;
    const long value = std::strtol(colon + 1, &end, 10);
    if (*end != '\0')
        return false;
    *state = static_cast<int>(value);
    return true;
}

void ticket_part_hooks() {
    ticket_hooks hooks = tickets_current_hooks();
    hooks.ticket_scanned = ticket_scanned;
    hooks.print_allowed = scenario_print_allowed;
    hooks.print_at_passage = printers_print_at_passage;
    tickets_set_hooks(hooks);
}

bool printer_input_active(int64_t connection, bool &active) {
    active = io_connections_read_value(connection);
    return true;
}

void printer_part_hooks() {
    printers_hooks hooks{};
    hooks.open_passage = [](int64_t passage) { return passages_perform_action(passage, 1); };
    hooks.input_active = printer_input_active;
    hooks.state_scenarios = scenario_run_printer_event;
    hooks.local_module_id = hal_local_module_id;
    printers_set_hooks(hooks);
    if (tul_config_has_key("printer_device_dir"))
        printer_set_device_dir(tul_config_get_string("printer_device_dir"));
}

void scenario_engine_hooks() {
    scenario_hooks hooks{};
    hooks.passage_action = passages_perform_action_in;
    hooks.passage_state = passages_current_state;
    hooks.io_action = io_connections_perform_action;
    hooks.io_value = io_connections_read_value;
    hooks.schedule_active = schedule_active;
    hooks.eventlog_message = eventlog_message;
    hooks.local_module_id = hal_local_module_id;
    hooks.first_online_module = members_first_online_module;
    hooks.send_message = cloud_send_message;
    hooks.ticket_state = ticket_state;
    scenario_set_hooks(hooks);
    readers_hooks reader_hooks{};
    reader_hooks.reader_veto = reader_veto;
    readers_set_hooks(reader_hooks);
}

void system_endpoint_hooks() {
    system_hooks hooks;
    hooks.local_module_id = hal_local_module_id;
    hooks.firmware_key = hal_firmware_key;
    hooks.device_type = hal_device_type_id;
    hooks.controller_count = members_controller_count;
    hooks.schedules_reload = schedules_reload;
    hooks.adopt_module_ids = module_db_adopt_all;
    hooks.restore_started = db_events_restore_started;
    hooks.send_timezone = olep_send_timezone_command;
    hooks.send_datetime = olep_send_datetime_command;
    hooks.restart_board = [] { system_reboot_board(); };
    hooks.restart_daemon = system_restart_daemon;
    system_set_hooks(hooks);
    system_set_settings({tul_config_get_string("ota_state_file"), tul_config_get_string("ota_version_file")});
}

} // namespace

void wiring_before_database() {
    system_endpoint_hooks();
    // The purge thread asks which module it runs on once the board layer
    // has read the identity.
    users_set_module_id_source(hal_local_module_id);
    tickets_set_module_id_source(hal_local_module_id);
    board_hooks();
    field_bus_hooks();
    eventing_hooks();
    scenario_engine_hooks();
    ticket_part_hooks();
    printer_part_hooks();
    db_events_hooks hooks{};
    hooks.schedules_reload = schedules_reload;
    hooks.passages_init_local = passages_init_local;
    hooks.apb_global_json = apb_global_json;
    hooks.readers_deinit_all = readers_deinit_all;
    hooks.readers_init_local = readers_init_local;
    // After a full copy the reload stops the loop, starts it and registers
    // every schedule again; the outputs then follow their schedules.
    hooks.schedules_restart = schedules_reload;
    hooks.rems_reinit = rem_reinit;
    db_events_set_hooks(hooks);
    db_link_set_handlers({db_events_on_sql, db_events_on_log_insert, db_events_on_meta});
    schedules_set_after_reload(io_connections_apply_all_schedule_states);
    places_register_events();
    passages_register_events();
    io_connections_register_events();
    schedules_add_listener(scenario_schedule_changed);
    readers_register_events();
    printers_register_events();
    rem_register_events();
    // The HTTP readers post without a token only from their own address.
    auth_set_device_check(readers_request_is_from_device);
    // Logins ask the cloud account service first while the board's cloud
    // link is up.
    auth_set_cloud_link_check(hal_nimbra_is_connected);
}

void wiring_after_database() { people_register_events(); }
