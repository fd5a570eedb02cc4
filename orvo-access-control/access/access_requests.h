#pragma once

// The request bodies of the I/O connections and the global anti-passback
// settings, read into their records.
#include "db/records.h"

#include <json-c/json.h>

// 0, or the error code of the answer.
int io_connection_from_request(json_object *body, IoConnectionRecord &connection);
// The four settings of a request; the start of a position reset is never
// taken from it.
bool apb_global_from_request(json_object *body, GlobalApbRecord &apb);
