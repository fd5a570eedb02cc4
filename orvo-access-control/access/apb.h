#pragma once

// Anti-passback: the per-group rules combined for one decision, the global
// counters and resets, and their routes.
#include <json-c/json.h>

// The global anti-passback settings as the API serves them (null when they
// cannot be read); broadcast after every user update.
json_object *apb_global_json();

// GET/PUT /apiv1/apb/global; READ/UPDATE /v1/apb/global.
void apb_register_rest_routes();
void apb_register_ws_routes();
