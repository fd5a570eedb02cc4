// Registers every route of the daemon and the "auth" middleware in front.
#include "routes.h"

#include "access/apb.h"
#include "access/eventlog.h"
#include "access/io_connections.h"
#include "access/passages.h"
#include "api/api_routes.h"
#include "auth/auth.h"
#include "modules/module_routes.h"
#include "core/openapi.h"
#include "fieldbus/rem.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "people/people.h"
#include "places/places.h"
#include "printer/printers.h"
#include "readers/readers.h"
#include "scenario/scenario_api.h"
#include "system/system_routes.h"
#include "ticket/ticket_api.h"

// Each part registers its REST routes, then its WebSocket routes, in the
// order of the route catalogue; the guard comes last, in front of them all.
void routes_register() {
    auth_register_routes();
    people_register_routes();
    places_register_routes();
    scenario_register_rest_routes();
    scenario_register_ws_routes();
    tickets_register_routes();
    printers_register_rest_routes();
    hal_register_routes();
    olep_register_routes();
    passages_register_rest_routes();
    io_connections_register_rest_routes();
    readers_register_rest_routes();
    rem_register_rest_routes();
    eventlog_register_rest_routes();
    apb_register_rest_routes();
    modules_register_rest_routes();
    system_register_routes();
    passages_register_ws_routes();
    io_connections_register_ws_routes();
    readers_register_ws_routes();
    printers_register_ws_routes();
    rem_register_ws_routes();
    eventlog_register_ws_routes();
    apb_register_ws_routes();
    modules_register_ws_routes();
    api_register_routes();
    openapi_register_route();
    auth_register_middleware();
}
