#pragma once

// Scenarios over REST and WebSocket.
#include "entity_family.h"

#include <libtul/serv.h>

extern const EntityFamily scenario_family;

// The standard REST family and POST /apiv1/scenario/run.
void scenario_register_rest_routes();
// "/v1/scenario", "/v1/scenario/all", "/v1/scenario/byid".
void scenario_register_ws_routes();

// POST /apiv1/scenario/run, body {"id"}: {"result": bool}.
void scenario_rest_run(tul_serv_req *req, tul_serv_res *res);
