// The global anti-passback settings over REST and WebSocket, and the
// object broadcast after user changes.
#include "apb.h"
#include "access_requests.h"

#include "api/api_error.h"
#include "api/json_fields.h"
#include "api/route_registry.h"
#include "db/config_db.h"
#include "db/user_db.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Serves and stores the global anti-passback settings for REST and WebSocket clients. Both kinds
// of handler share the same path: parse fills a record from the request, store settles the start
// of a position reset and writes it, and apb_global_json reads the settings back as JSON. The REST
// handlers report failures with an error code, while the WebSocket ones send nothing and at most
// log.
constexpr const char *kTag = "APB";

json_object *global_json(const GlobalApbRecord &apb) {
    // Owns the object until release below, so the early return on a failed count frees it.
    tul::JsonPtr body(json_object_new_object());
    if (!body)
        return nullptr;
    api_json::add_bool(body.get(), "enabled", apb.enabled);
    api_json::add_int(body.get(), "reset_time_set", apb.reset_time_set);
    api_json::add_int(body.get(), "reset_time_end", apb.reset_time_end);
    api_json::add_bool(body.get(), "reset_position_set", apb.reset_position_set != 0);
    api_json::add_int(body.get(), "reset_position_start", apb.reset_position_start);
    // The user counts are queried and included only while a position reset runs; clients have to
    // expect both fields to be absent.
    if (apb.reset_position_set != 0) {
        std::int64_t total = 0;
        std::int64_t moved = 0;
        if (!db_user_apb_counts(apb.reset_position_start, total, moved))
            return nullptr;
        api_json::add_int(body.get(), "users_moved", moved);
        api_json::add_int(body.get(), "users_total", total);
    }
    return body.release();
}

} // namespace

bool apb_global_from_request(json_object *body, GlobalApbRecord &apb) {
    bool position = false;
    if (!api_json::read_bool(body, "enabled", apb.enabled) ||
        !api_json::read_int64(body, "reset_time_set", apb.reset_time_set) ||
        !api_json::read_int64(body, "reset_time_end", apb.reset_time_end) ||
        !api_json::read_bool(body, "reset_position_set", position))
        return false;
    apb.reset_position_set = position ? 1 : 0;
    return true;
}

namespace {

// A position reset starts now when it is switched on; saving the settings
// again while it runs keeps its start, so that it does not count every
// user as moved and end at the next decision.
bool store(GlobalApbRecord &apb) {
    GlobalApbRecord stored;
    if (!db_global_apb_get(stored))
        return false;
    // With a reset stored as started at 1000, saving again at 2000 keeps 1000; switching it off
    // writes 0, and switching it on later takes the time of that request.
    if (apb.reset_position_set == 0)
        apb.reset_position_start = 0;
    else if (stored.reset_position_set == 0)
        apb.reset_position_start = static_cast<std::int64_t>(std::time(nullptr));
    else
        apb.reset_position_start = stored.reset_position_start;
    return db_global_apb_update(apb);
}

void set_error(tul_serv_res *res, int code) { api_set_error(res, code); }

void rest_get(tul_serv_req *, tul_serv_res *res) {
    json_object *body = apb_global_json();
    if (body == nullptr) {
        set_error(res, API_ERR_DATABASE);
        return;
    }
    // The old response object is released only once its replacement exists, so the error path
    // above leaves the response intact.
    json_object_put(res->json);
    res->json = body;
}

void rest_put_unguarded(tul_serv_req *req, tul_serv_res *res) {
    GlobalApbRecord apb;
    if (!json_object_is_type(req->json, json_type_object) || !apb_global_from_request(req->json, apb)) {
        set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    if (!store(apb)) {
        tul_log_error(kTag, "Could not store the global APB settings\n");
        set_error(res, API_ERR_DATABASE);
        return;
    }
    rest_get(req, res);
}

// Turns a failed allocation into an error reply, so that the exception does not reach the
// dispatcher.
void rest_put(tul_serv_req *req, tul_serv_res *res) {
    try {
        rest_put_unguarded(req, res);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the global APB settings (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        set_error(res, API_ERR_SYSTEM);
    }
}

void ws_read(tul_serv_ws_req *, tul_serv_ws_res *res) {
    json_object *body = apb_global_json();
    // Leaves send unset, so a client gets no reply when the settings cannot be read.
    if (body == nullptr)
        return;
    json_object_put(res->json);
    res->json = body;
    // The reply goes out under "apb" instead of the requested path. The literal lives for the
    // whole program, so the pointer stays valid after the return.
    res->topic = tul_str{"apb", 3};
    res->send = 1;
}

void ws_update(tul_serv_ws_req *req, tul_serv_ws_res *) {
    GlobalApbRecord apb;
    if (!json_object_is_type(req->json, json_type_object) || !apb_global_from_request(req->json, apb)) {
        tul_log_error(kTag, "Missing parameter in global APB settings\n");
        return;
    }
    try {
        if (!store(apb))
            tul_log_error(kTag, "Could not store the global APB settings\n");
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the global APB settings (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
    }
}

} // namespace

// The caller owns the returned object. Null covers both a failed read and a lack of memory, so
// callers need to test only for that.
json_object *apb_global_json() {
    try {
        GlobalApbRecord apb;
        if (!db_global_apb_get(apb))
            return nullptr;
        return global_json(apb);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for the global APB settings (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        return nullptr;
    }
}

void apb_register_rest_routes() {
    api_add_rest_route(TUL_SERV_GET, "/apiv1/apb/global", false, rest_get);
    // The flag is true for the routes, here and below, whose handlers read req->json.
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/apb/global", true, rest_put);
}

void apb_register_ws_routes() {
    api_add_ws_route(TUL_SERV_WS_READ, "/v1/apb/global", false, ws_read);
    api_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/apb/global", true, ws_update);
}
