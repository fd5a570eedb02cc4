#pragma once

// The request bodies of the four place entities, read into their records:
// 0, or the error code the request gets. Create and update take the same
// keys; update reads its id apart.
#include "db/records.h"

#include <json-c/json.h>

int zone_from_request(json_object *body, ZoneRecord &zone);
int counter_from_request(json_object *body, CounterRecord &counter);
int schedule_from_request(json_object *body, ScheduleRecord &schedule);
// camera holds the stored row on update, so that absent passwords keep theirs.
int camera_from_request(json_object *body, CameraRecord &camera, bool keep_passwords);
