// The REST half of the entity family.
#include "api_error.h"
#include "entity_family.h"
#include "family_body.h"
#include "family_guard.h"

#include <libmdbp/uid.h>

#include <utility>

namespace api_family {

namespace {

// Ownership moves to the response: the old body gives up its reference, which json-c allows for
// null too, and release() keeps the JsonPtr from freeing the new one.
void answer(tul_serv_res *res, tul::JsonPtr body) {
    json_object_put(res->json);
    res->json = body.release();
}

// Last step of each handler. On success the answer set by the handler stays; on failure the code
// is logged and the error body takes its place.
void finish(const EntityFamily &f, tul_serv_res *res, const char *what, int code) {
    if (failed(f, code, what))
        api_set_error(res, code);
}

// A list or object the operation claims to have made but did not.
int present(int code, const tul::JsonPtr &body) { return code == API_OK && !body ? API_ERR_DATABASE : code; }

// The stored object as the database now has it. A row that is gone reads
// back with id 0, which would pass a vanished object off as stored.
int reread(const EntityFamily &f, int64_t id, tul_serv_res *res) {
    tul::JsonPtr object;
    // Say create gave id 12 and the row was deleted before this read: the object then holds id 0,
    // which differs from 12, and the request fails.
    if (f.get(id, object) != API_OK || !object || mdbp_json_obj_to_uid(member(object.get(), "id")) != id)
        return API_ERR_DATABASE;
    answer(res, std::move(object));
    return API_OK;
}

// A successful delete answers {}, as there is no object left to read back.
void empty_answer(tul_serv_res *res) { answer(res, tul::JsonPtr(json_object_new_object())); }

} // namespace

// The handlers here share one form: the lambda does the work and returns a code, guarded turns an
// exception into API_ERR_SYSTEM, and only then does finish run with the result. The lambda
// therefore never sets an error answer itself.
void rest_all(const EntityFamily &f, tul_serv_req *, tul_serv_res *res) {
    finish(f, res, "read all", guarded(f, "read all", [&] {
               tul::JsonPtr array;
               int code = present(f.all(array), array);
               if (code == API_OK)
                   answer(res, std::move(array));
               return code;
           }));
}

void rest_get(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "read", guarded(f, "read", [&] {
               tul::JsonPtr object;
               // An absent id reads as 0. An unknown id is no error: the object with id 0 is sent
               // as a normal answer.
               int code = present(f.get(path_id(f, req), object), object);
               if (code == API_OK)
                   answer(res, std::move(object));
               return code;
           }));
}

void rest_create(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "create", guarded(f, "create", [&] {
               // The required keys are checked before the operation runs, so an incomplete body
               // changes nothing. The operation fills in id, which the read back needs.
               int code = check_required(req->json, f.create_required);
               int64_t id = 0;
               if (code == API_OK)
                   code = f.create(req->json, id);
               return code == API_OK ? reread(f, id, res) : code;
           }));
}

void rest_update(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "update", guarded(f, "update", [&] {
               int64_t id = 0;
               // The id is parsed for the read back and to refuse a body without a usable one
               // before the update; f.update still takes the id from the entity itself.
               int code = parse_id(req->json, id);
               if (code == API_OK)
                   code = f.update(req->json);
               return code == API_OK ? reread(f, id, res) : code;
           }));
}

void rest_search(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "search", guarded(f, "search", [&] {
               std::string searchstring;
               int code = parse_searchstring(req->json, searchstring);
               tul::JsonPtr array;
               if (code == API_OK)
                   code = present(f.search(searchstring, array), array);
               // array is moved from only on success; by then present has made sure that it is not
               // null.
               if (code == API_OK)
                   answer(res, std::move(array));
               return code;
           }));
}

void rest_page(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "page", guarded(f, "page", [&] {
               PageRequest request;
               int code = parse_page(req->json, request);
               tul::JsonPtr data;
               int64_t page_count = 0;
               if (code == API_OK)
                   code = present(f.page(request, data, page_count), data);
               if (code != API_OK)
                   return code;
               tul::JsonPtr body(json_object_new_object());
               // The lambda's return type is deduced, and all its returns must agree. code is an
               // int, so the enumerators are cast to int as well.
               if (!body)
                   return static_cast<int>(API_ERR_SYSTEM);
               // Adding to the object takes over the reference, so release() is needed to keep the
               // array from being freed twice.
               json_object_object_add(body.get(), "data", data.release());
               json_object_object_add(body.get(), "page_count", json_object_new_int64(page_count));
               answer(res, std::move(body));
               return static_cast<int>(API_OK);
           }));
}

void rest_delete(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "delete", guarded(f, "delete", [&] {
               int64_t id = 0;
               // The id comes from the body here, not from the path as in rest_get, so a missing
               // one is refused instead of reading as 0.
               int code = parse_id(req->json, id);
               if (code == API_OK)
                   code = f.remove(id);
               if (code == API_OK)
                   empty_answer(res);
               return code;
           }));
}

void rest_delete_list(const EntityFamily &f, tul_serv_req *req, tul_serv_res *res) {
    finish(f, res, "delete list", guarded(f, "delete list", [&] {
               std::vector<int64_t> ids;
               // The whole list is parsed before the first removal, so a bad id at its end leaves
               // every row in place. An empty array reaches f.remove_list as an empty vector.
               int code = parse_id_list(req->json, ids);
               if (code == API_OK)
                   code = f.remove_list(ids);
               if (code == API_OK)
                   empty_answer(res);
               return code;
           }));
}

} // namespace api_family
