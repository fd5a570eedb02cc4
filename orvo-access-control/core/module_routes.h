#pragma once

// The modules of the cluster over the REST API: list, add, rename, replace
// and remove, and the WebSocket list topic that stays silent.
#include <libmdbp/member.h>

#include <json-c/json.h>

#include <cstdint>
#include <string>

// The module object of one controller member; null when out of memory or
// when the database cannot be read.
json_object *module_to_json(const mdbp_member &member);

// GET /apiv1/module/all, PUT /apiv1/module/update, POST /apiv1/module/new,
// POST /apiv1/module/replace, DELETE /apiv1/module/delete, then WebSocket
// READ /v1/module/all.
void modules_register_rest_routes();
void modules_register_ws_routes();

// The request bodies: 0, or the error code the request gets.
struct ModuleNewRequest {
    std::string name, hostname, address;
    std::int32_t port = 0, connection_method = 0, resolve_mechanism = 0;
    bool has_address = false; // "resolved_address" was sent
};
int module_new_from_request(json_object *body, ModuleNewRequest &request);
int module_update_from_request(json_object *body, std::string &hostname, std::string &name);
// Both module ids are exactly 16 characters.
int module_replace_from_request(json_object *body, std::string &old_module, std::string &new_module);
int module_delete_from_request(json_object *body, std::string &hostname);
