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
#include "fieldbus/rem.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "people/people.h"
#include "places/places.h"
#include "readers/readers.h"
#include "auth/guard.h"
#include "scenario/scenario.h"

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
    olep_set_hooks(hooks);
}

} // namespace

void wiring_before_database() {
    // The purge thread asks which module it runs on once the board layer
    // has read the identity.
    users_set_module_id_source(hal_local_module_id);
    board_hooks();
    field_bus_hooks();
    eventing_hooks();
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
    readers_register_events();
    rem_register_events();
    // The HTTP readers post without a token only from their own address.
    auth_set_device_check(readers_request_is_from_device);
}

void wiring_after_database() { people_register_events(); }
