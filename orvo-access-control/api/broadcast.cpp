// The WebSocket topic messages the daemon pushes to every client on a change.
#include "broadcast.h"

#include <libmdbp/uid.h>
#include <libtul/serv.h>

namespace {
constexpr uint32_t kNoResult = 0xff;
}

void api_broadcast(uint32_t ws_method, std::string_view topic, json_object *body) {
    if (body == nullptr)
        return;
    tul_serv_ws_broadcast_json(ws_method, kNoResult, topic.data(), topic.size(), body);
}

void api_broadcast_deleted(std::string_view topic, int64_t id) {
    json_object *body = json_object_new_object();
    if (body == nullptr)
        return;
    json_object_object_add(body, "id", mdbp_uid_to_json_obj(id));
    api_broadcast(TUL_SERV_WS_DELETE, topic, body);
}

void api_broadcast_update(std::string_view topic, int64_t id, const char *key, json_object *value) {
    json_object *body = json_object_new_object();
    if (body == nullptr) {
        // The caller has already given up its reference to value, so it is released here when
        // there is no object to take it over.
        json_object_put(value);
        return;
    }
    json_object_object_add(body, "id", mdbp_uid_to_json_obj(id));
    json_object_object_add(body, key, value);
    api_broadcast(TUL_SERV_WS_UPDATE, topic, body);
}
