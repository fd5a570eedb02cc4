// The REST and WebSocket routes of zones, schedules, cameras and counters.
#include "places.h"

#include "place_entities.h"
#include "places_json.h"
#include "route_registry.h"

#include "dblink/db_events.h"
#include "db/counter_db.h"
#include "db/zone_db.h"

namespace {

json_object *zone_read_json(int64_t id) { return places::read_existing(db_zone_get, zone_to_json, id); }

json_object *counter_read_json(int64_t id) { return places::read_existing(db_counter_get, counter_to_json, id); }

} // namespace

void places_register_routes() {
    api_family_register_rest<camera_family>();
    api_family_register_rest<schedule_family>();
    api_family_register_rest<zone_family>();
    api_family_register_rest<counter_family>();
    api_add_rest_route(TUL_SERV_POST, "/apiv1/camera/streamsearch", true, camera_rest_streamsearch);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/zone/population_offset", true, zone_rest_population_offset);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/counter/increment", true, counter_rest_increment);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/counter/decrement", true, counter_rest_decrement);
    api_family_register_ws<camera_family>();
    api_family_register_ws<schedule_family>();
    api_family_register_ws<zone_family>();
    api_family_register_ws<counter_family>();
}

// Schedules and cameras get no reader here.
void places_register_events() {
    db_events_register_entity(DB_ENTITY_ZONE, {zone_read_json, nullptr, nullptr});
    db_events_register_entity(DB_ENTITY_COUNTER, {counter_read_json, nullptr, nullptr});
}
