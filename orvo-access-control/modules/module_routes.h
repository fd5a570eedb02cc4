#pragma once

// The modules of the cluster over the REST API: list, add, rename, replace
// and remove, and the WebSocket list topic that stays silent.
#include <libmdbp/member.h>

#include <json-c/json.h>

// The module object of one controller member; null when out of memory or
// when the database cannot be read.
json_object *module_to_json(const mdbp_member &member);

// GET /apiv1/module/all, PUT /apiv1/module/update, POST /apiv1/module/new,
// POST /apiv1/module/replace, DELETE /apiv1/module/delete, then WebSocket
// READ /v1/module/all.
void modules_register_rest_routes();
void modules_register_ws_routes();
