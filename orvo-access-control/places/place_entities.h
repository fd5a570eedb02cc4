#pragma once

// The family descriptions and JSON forms of the four entities.
#include "entity_family.h"

#include "db/records.h"

#include <json-c/json.h>
#include <libtul/serv.h>

extern const EntityFamily camera_family;
extern const EntityFamily schedule_family;
extern const EntityFamily zone_family;
extern const EntityFamily counter_family;

json_object *zone_to_json(const ZoneRecord &zone);
json_object *counter_to_json(const CounterRecord &counter);
// Null when the stored periods do not load.
json_object *schedule_to_json(const ScheduleRecord &schedule);
// Stream passwords are write-only and left out.
json_object *camera_to_json(const CameraRecord &camera);

// POST /apiv1/camera/streamsearch
void camera_rest_streamsearch(tul_serv_req *req, tul_serv_res *res);
// POST /apiv1/zone/population_offset
void zone_rest_population_offset(tul_serv_req *req, tul_serv_res *res);
// POST /apiv1/counter/increment and /apiv1/counter/decrement
void counter_rest_increment(tul_serv_req *req, tul_serv_res *res);
void counter_rest_decrement(tul_serv_req *req, tul_serv_res *res);
