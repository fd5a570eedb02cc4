// The WebSocket half of the entity family. Only READ answers; the others
// are learnt by every client from the change broadcast.
#include "api_error.h"
#include "entity_family.h"
#include "family_body.h"
#include "family_guard.h"

namespace api_family {

namespace {

// Setting send marks the response as one to deliver. A failed read never gets here, so res stays
// as the server passed it in and the failure shows only in the log.
void reply(tul_serv_ws_res *res, tul::JsonPtr body) {
    json_object_put(res->json);
    res->json = body.release();
    res->send = 1;
}

} // namespace

void ws_create(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *) {
    // failed is called for its log line alone; its result is dropped because this handler has no
    // answer to change.
    failed(f, guarded(f, "create", [&] {
               int code = check_required(req->json, f.create_required);
               // f.create needs a place for the new id, but nothing is read back here, so it goes
               // unused.
               int64_t id = 0;
               return code == API_OK ? f.create(req->json, id) : code;
           }),
           "create");
}

void ws_read_all(const EntityFamily &f, tul_serv_ws_req *, tul_serv_ws_res *res) {
    failed(f, guarded(f, "read all", [&] {
               tul::JsonPtr array;
               int code = f.all(array);
               // A success code without an array counts as a database failure, which keeps reply
               // from sending a null body.
               if (code == API_OK && !array)
                   code = API_ERR_DATABASE;
               if (code == API_OK)
                   reply(res, std::move(array));
               return code;
           }),
           "read all");
}

void ws_read_one(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *res) {
    failed(f, guarded(f, "read", [&] {
               int64_t id = 0;
               // The id is a member of the message, so unlike in rest_get an absent or malformed
               // one stops the read before f.get is called.
               int code = parse_id(req->json, id);
               tul::JsonPtr object;
               if (code == API_OK)
                   code = f.get(id, object);
               if (code == API_OK && !object)
                   code = API_ERR_DATABASE;
               if (code == API_OK)
                   reply(res, std::move(object));
               return code;
           }),
           "read");
}

void ws_update(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *) {
    failed(f, guarded(f, "update", [&] {
               int64_t id = 0;
               // The parsed id serves only as a check that the entity holds one.
               int code = parse_id(req->json, id);
               return code == API_OK ? f.update(req->json) : code;
           }),
           "update");
}

void ws_delete(const EntityFamily &f, tul_serv_ws_req *req, tul_serv_ws_res *) {
    failed(f, guarded(f, "delete", [&] {
               int64_t id = 0;
               // id is set only when parsing succeeds, and the 0 it starts with must not reach
               // f.remove, since 0 is a real id.
               int code = parse_id(req->json, id);
               return code == API_OK ? f.remove(id) : code;
           }),
           "delete");
}

} // namespace api_family
