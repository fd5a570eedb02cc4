#pragma once

// The REST description (OpenAPI 3) made from the daemon's own route table
// and the guard's open paths, served on GET /apiv1/openapi.json.
#include <json-c/json.h>

// A new document (the caller releases it) of every REST route declared so far.
json_object *openapi_document();
// Registers GET /apiv1/openapi.json; call after every other REST route.
void openapi_register_route();
