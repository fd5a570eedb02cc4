// orvo-access-control: the access-control daemon of one module. The order of
// the steps below is the start-up order; each step is owned by its subsystem.
#include "access/eventlog.h"
#include "access/io_connections.h"
#include "access/passages.h"
#include "access/schedules.h"
#include "access/users.h"
#include "system/ota_state.h"
#include "core/routes.h"
#include "core/serve.h"
#include "core/signals.h"
#include "core/startup.h"
#include "core/timers.h"
#include "core/wiring.h"
#include "dblink/db_link.h"
#include "fieldbus/rem.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "readers/readers.h"
#include "scenario/scenario.h"
#include "ticket/tickets.h"

#include <libtul/config.h>
#include <libtul/log.h>

#include <cstdint>

int main(int argc, char **argv) {
    if (!startup_check_arguments(argc, argv))
        return 1;
    if (!startup_load_configuration(argv[1]))
        return 1;
    startup_setup_logging();
    tul_log_info("SYSTEM", "Starting with configuration '%s'\n", argv[1]);
    olep_set_decision_bound_ms(startup_decision_bound_ms());
    startup_cloud_platform();
    if (!signals_start())
        return startup_fail("SYSTEM", "Could not start the signal thread\n");

    if (!timers_start())
        return startup_fail("TIMERS", "Could not start the system timers\n");
    wiring_before_database();
    if (!db_link_connect())
        return 1;
    wiring_after_database();
    const StartupEventlogQueue queue = startup_eventlog_queue();
    eventlog_start_queue(queue.file, queue.max_entries, queue.max_bytes);
    if (!olep_start())
        return startup_fail("OLEP", "Could not start the OLEP module\n");
    if (!hal_init())
        return startup_fail("HAL", "Could not initialize HAL layer\n");
    if (!rem_init_local())
        return startup_fail("REM", "Could not initialize REMs\n");
    if (!readers_init_local())
        return startup_fail("READER", "Could not initialize readers\n");
    if (!schedules_start())
        return startup_fail("SCHEDULING", "Could not start the scheduler\n");
    if (!io_connections_init())
        return startup_fail("I/O", "Could not initialize I/O connections\n");
    if (!passages_init_local())
        return startup_fail("PASSAGE", "Could not initialize passages\n");
    users_autopurge_start();
    tickets_autopurge_start();
    ota_state_settle(tul_config_get_string("ota_state_file"));
    olep_learn_remote_io_states();
    routes_register();
    eventlog_write_daemon_started();

    const auto port = static_cast<uint16_t>(tul_config_get_int("listen_port") & 0xFFFF);
    tul_log_info("SYSTEM", "Start-up complete\n");
    const bool served = serve(port);
    scenario_engine_stop(2000);
    return served ? 0 : 1;
}
