#pragma once

// The standard operations most entities offer over REST and WebSocket,
// written once. An entity describes itself in a static EntityFamily and
// registers with api_family_register_rest<desc>() and
// api_family_register_ws<desc>(); the server's plain function pointers are
// small trampolines bound to that description at compile time.
#include "db/page_request.h"

#include <libtul/handles.hpp>
#include <libtul/serv.h>

#include <cstdint>
#include <string>
#include <vector>

// Every operation answers an error code of the REST API (0 = success).
// A route whose operation is null is not registered; create and update
// answer the object read back with get, so they need it.
struct EntityFamily {
    const char *word;   // "zone": /apiv1/zone/...
    const char *topic;  // "/v1/zone": WebSocket topic and log context
    const char *tag;    // log tag, "ZONE"
    bool uuid_ids;      // GET by id also takes the UUID form of an id
    bool ws;            // the WebSocket family exists
    bool ws_read_byid;  // READ of one object is on <topic>/byid
    const char *const *create_required; // keys a create body must hold; null-terminated, may be null

    int (*all)(tul::JsonPtr &array);
    // Unknown ids answer 0 with an object whose id is 0.
    int (*get)(int64_t id, tul::JsonPtr &object);
    int (*create)(json_object *entity, int64_t &id);
    int (*update)(json_object *entity); // the entity holds its id
    int (*remove)(int64_t id);
    int (*remove_list)(const std::vector<int64_t> &ids);
    int (*search)(const std::string &searchstring, tul::JsonPtr &array);
    int (*page)(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count);
};

inline constexpr const char *kApiIdPattern = "{id:-?\\d{1,19}}";
inline constexpr const char *kApiUuidOrIdPattern =
    "{id:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|-?\\d{1,19}}";

namespace api_family {

void rest_all(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_get(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_create(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_update(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_search(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_page(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_delete(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);
void rest_delete_list(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res);

void ws_create(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res);
void ws_read_all(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res);
void ws_read_one(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res);
void ws_update(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res);
void ws_delete(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res);

struct RestHandlers {
    tul_serv_handler all, get, create, update, search, page, remove, remove_list;
};
struct WsHandlers {
    tul_serv_ws_handler create, read_all, read_one, update, remove;
};

void register_rest(const EntityFamily &f, const RestHandlers &h);
void register_ws(const EntityFamily &f, const WsHandlers &h);

template <const EntityFamily &F> inline constexpr RestHandlers rest_handlers{
    [](tul_serv_req *q, tul_serv_res *s) { rest_all(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_get(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_create(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_update(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_search(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_page(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_delete(F, q, s); },
    [](tul_serv_req *q, tul_serv_res *s) { rest_delete_list(F, q, s); },
};

template <const EntityFamily &F> inline constexpr WsHandlers ws_handlers{
    [](tul_serv_ws_req *q, tul_serv_ws_res *s) { ws_create(F, q, s); },
    [](tul_serv_ws_req *q, tul_serv_ws_res *s) { ws_read_all(F, q, s); },
    [](tul_serv_ws_req *q, tul_serv_ws_res *s) { ws_read_one(F, q, s); },
    [](tul_serv_ws_req *q, tul_serv_ws_res *s) { ws_update(F, q, s); },
    [](tul_serv_ws_req *q, tul_serv_ws_res *s) { ws_delete(F, q, s); },
};

} // namespace api_family

// GET all, GET by id, POST create, PUT update, POST search, POST page,
// DELETE delete, DELETE delete/list.
template <const EntityFamily &F> void api_family_register_rest() {
    api_family::register_rest(F, api_family::rest_handlers<F>);
}

// CREATE, READ all, READ one, UPDATE, DELETE; nothing unless F.ws.
template <const EntityFamily &F> void api_family_register_ws() {
    api_family::register_ws(F, api_family::ws_handlers<F>);
}
