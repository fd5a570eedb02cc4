/*
 * Answers badge requests by parsing JSON bodies into BadgeRecord values, passing them to the badge
 * database and turning stored rows back into JSON. The standard operations return an API code and
 * fill an out parameter; the table near the end hands them to the shared family code. The list
 * create and the code lookup take request and response themselves, and both finish through answer,
 * which either moves their body into the response or sets the error.
 */
#include "badge_family.h"

#include "family_util.h"
#include "people_json.h"

#include "api/family_body.h"
#include "api/route_registry.h"
#include "db/badge_db.h"

#include <libtul/log.h>

#include <cerrno>
#include <cstring>

namespace {

int badge_all(tul::JsonPtr &array) {
    return people::read_array<BadgeRecord>(array, people_badge_json, [](const DbSink<BadgeRecord> &s) {
        return people::db_code(db_badge_get_all(s));
    });
}

// An id without a row is no error: the record stays empty and is answered as an object with id 0,
// so a miss shows in the id and not in the code.
int badge_get(int64_t id, tul::JsonPtr &object) {
    BadgeRecord badge;
    if (!db_badge_get(id, badge))
        return API_ERR_DATABASE;
    object.reset(people_badge_json(badge));
    return object ? API_OK : API_ERR_SYSTEM;
}

int badge_create(json_object *body, int64_t &id) {
    BadgeRecord badge;
    int code = people_parse_badge(body, false, badge);
    if (code != API_OK)
        return code;
    // The record was parsed without an id; the create writes the new one into it, and it is handed
    // on only after success.
    if (!db_badge_create(badge))
        return API_ERR_DATABASE;
    id = badge.id;
    return API_OK;
}

int badge_update(json_object *body) {
    BadgeRecord badge;
    int code = people_parse_badge(body, true, badge);
    if (code != API_OK)
        return code;
    return people::db_code(db_badge_update(badge));
}

int badge_remove(int64_t id) { return people::db_code(db_badge_delete(id)); }
int badge_remove_list(const std::vector<int64_t> &ids) { return people::db_code(db_badge_delete_list(ids)); }

int badge_search(const std::string &text, tul::JsonPtr &array) {
    return people::read_array<BadgeRecord>(array, people_badge_json, [&](const DbSink<BadgeRecord> &s) {
        return people::db_code(db_badge_search(text, s));
    });
}

int badge_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return people::read_array<BadgeRecord>(array, people_badge_json, [&](const DbSink<BadgeRecord> &s) {
        return people::page_code(db_badge_page(request, s, page_count));
    });
}

// Takes ownership of body in either case: it is released on an error and moved into the response
// otherwise. A success without a body is turned into a system error first, so the response never
// gets a null object as its answer.
void answer(tul_serv_res *res, int code, json_object *body) {
    if (code == API_OK && body == nullptr)
        code = API_ERR_SYSTEM;
    if (code != API_OK) {
        json_object_put(body);
        tul_log_warning("BADGE", "Refused badge request: %s\n", api_error_info(code));
        api_set_error(res, code);
        return;
    }
    // The response may already hold an object; it is released before its pointer is overwritten,
    // or it would leak.
    json_object_put(res->json);
    res->json = body;
}

// The new badges read back in request order; a code that existed already
// was skipped and reads back empty.
int create_list(json_object *body, json_object *&out) {
    if (!json_object_is_type(body, json_type_array))
        return API_ERR_BAD_PARAMETER;
    // The type check above must come first, as the length is defined for arrays only. All entries
    // are parsed before the first write, so one bad entry refuses the whole list with nothing
    // stored.
    std::vector<BadgeRecord> badges(json_object_array_length(body));
    for (std::size_t i = 0; i < badges.size(); ++i) {
        int code = people_parse_badge(json_object_array_get_idx(body, i), false, badges[i]);
        if (code != API_OK)
            return code;
    }
    if (!db_badge_create_list(badges))
        return API_ERR_DATABASE;
    tul::JsonPtr array(json_object_new_array());
    if (!array)
        return API_ERR_SYSTEM;
    for (const BadgeRecord &created : badges) {
        BadgeRecord stored;
        if (!db_badge_get(created.id, stored))
            return API_ERR_DATABASE;
        json_object *object = people_badge_json(stored);
        if (object == nullptr)
            return API_ERR_SYSTEM;
        json_object_array_add(array.get(), object);
    }
    // Ownership leaves the guard only here; each earlier return frees the partly filled array and
    // leaves out null, which answer accepts together with an error code.
    out = array.release();
    return API_OK;
}

void rest_create_list(tul_serv_req *req, tul_serv_res *res) {
    json_object *out = nullptr;
    int code;
    try {
        code = create_list(req->json, out);
    } catch (const std::bad_alloc &) {
        tul_log_error("BADGE", "No memory for the badge list (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        code = API_ERR_SYSTEM;
    } catch (...) {
        code = API_ERR_SYSTEM;
    }
    answer(res, code, out);
}

int exists(json_object *body, json_object *&out) {
    json_object *code_json = api_family::member(body, "code");
    if (!json_object_is_type(body, json_type_object) || code_json == nullptr)
        return API_ERR_MISSING_PARAMETER;
    const char *text = json_object_get_string(code_json);
    BadgeRecord badge;
    // The code is trimmed and cut just as the parser does before storing, so " C-100 " finds a
    // badge stored as "C-100".
    if (!db_badge_get_by_code(people_badge_code(text != nullptr ? text : ""), badge))
        return API_ERR_DATABASE;
    out = json_object_new_object();
    if (out == nullptr)
        return API_ERR_SYSTEM;
    // Id 0 means no such badge. A badge with id 7 and user 0 gives exists true and in_use false;
    // with user 3 both are true.
    json_object_object_add(out, "exists", json_object_new_boolean(badge.id != 0));
    json_object_object_add(out, "in_use", json_object_new_boolean(badge.id != 0 && badge.user != 0));
    return API_OK;
}

void rest_exists(tul_serv_req *req, tul_serv_res *res) {
    json_object *out = nullptr;
    int code;
    try {
        code = exists(req->json, out);
    } catch (...) {
        code = API_ERR_SYSTEM;
    }
    answer(res, code, out);
}

constexpr const char *kCreateRequired[] = {"code", "type", "active", "user", nullptr};

} // namespace

// The values bind by position, so their order must follow EntityFamily. The extern declaration in
// the header gives this const object external linkage, which other sources need to refer to it.
const EntityFamily people_badge_family{
    "badge",     "/v1/badge",  "BADGE",      false,        true,          false,        kCreateRequired, badge_all,
    badge_get,   badge_create, badge_update, badge_remove, badge_remove_list, badge_search, badge_page,
};

void people_badge_register_rest_extras() {
    api_add_rest_route(TUL_SERV_POST, "/apiv1/badge/create/list", true, rest_create_list);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/badge/exists", true, rest_exists);
}
