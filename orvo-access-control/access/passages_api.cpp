// Passages over REST and WebSocket: the standard family, the action routes
// and the database-event reaction.
#include "passages.h"
#include "passages_json.h"

#include "api/api_error.h"
#include "api/entity_family.h"
#include "api/family_lists.h"
#include "api/route_registry.h"
#include "dblink/db_events.h"
#include "db/passage_db.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <functional>

namespace {

// Connects passages to the REST and WebSocket servers. The standard requests go through
// passage_family, whose handlers turn JSON into a PassageRecord or back and leave storage to the
// database layer. Action requests take another path: read_action_request checks the body and loads
// the record, then the handler passes it on with the operator offset added. The register functions
// at the end make both paths reachable and tie passage database events to passages_read_json.
constexpr const char *kTag = "PASSAGE";

int passage_all(tul::JsonPtr &array) { return api_family::collect<PassageRecord>(db_passage_get_all, passage_to_json, array); }

int passage_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one<PassageRecord>(db_passage_get, passage_to_json, id, object);
}

// An id in the body is ignored, because passage_from_request does not read one. The id handed back
// is the one in the record after db_passage_create, and it is set only on success.
int passage_create(json_object *body, int64_t &id) {
    PassageRecord p;
    int code = passage_from_request(body, p);
    if (code != API_OK)
        return code;
    if (!db_passage_create(p))
        return API_ERR_DATABASE;
    id = p.id;
    return API_OK;
}

int passage_update(json_object *body) {
    PassageRecord p;
    int code = passage_from_request(body, p);
    if (code != API_OK)
        return code;
    // The id has to be read after passage_from_request, which resets the whole record first; read
    // earlier, it would be wiped and the update would aim at the wrong row.
    if (!access_json::read_id(body, "id", p.id))
        return API_ERR_MISSING_PARAMETER;
    return db_passage_update(p) ? API_OK : API_ERR_DATABASE;
}

int passage_remove(int64_t id) { return db_passage_delete(id) ? API_OK : API_ERR_DATABASE; }

int passage_remove_list(const std::vector<int64_t> &ids) {
    return db_passage_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

// The lambda binds the search text, giving the query the sink-only shape that collect also gets
// from db_passage_get_all.
int passage_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<PassageRecord>(
        [&](const DbSink<PassageRecord> &sink) { return db_passage_search(searchstring, sink); }, passage_to_json, array);
}

int passage_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<PassageRecord>(
        [&](const DbSink<PassageRecord> &sink, int64_t &count) { return db_passage_page(request, sink, count); }, passage_to_json, array,
        page_count);
}

const EntityFamily passage_family{
    "passage",      "/v1/passage",      kTag,           false,         true,           false, nullptr,
    passage_all,    passage_get,        passage_create, passage_update, passage_remove, passage_remove_list,
    passage_search, passage_page,
};

// What an action request asks: 0 or the error code of the answer.
struct ActionRequest {
    int64_t id = 0;
    int32_t action = 0;
    PassageRecord passage;
};

// The checks run from cheap to costly, so the database is asked only for a complete request with a
// valid action. The text in not_found is used as a format string with the id as its one argument,
// so it may hold at most one %lli; missing is printed as plain text.
int read_action_request(json_object *body, ActionRequest &request, const char *missing, const char *not_found) {
    if (!access_json::read_id(body, "id", request.id) || !access_json::read_int32(body, "action", request.action)) {
        tul_log_warning(kTag, "%s", missing);
        return API_ERR_MISSING_PARAMETER;
    }
    // Clients send the plain actions 1 to 6. An action with the offset already added, such as 7,
    // is refused here, which keeps the later sum within 7 to 12.
    if (request.action < PASSAGE_ACTION_OPEN || request.action > PASSAGE_ACTION_TOGGLE) {
        tul_log_warning(kTag, "Action %d is invalid\n", request.action);
        return API_ERR_BAD_PARAMETER;
    }
    if (!db_passage_get(request.id, request.passage)) {
        tul_log_error(kTag, "Could not retrieve passage info from database\n");
        return API_ERR_DATABASE;
    }
    // A lookup can succeed without delivering the requested row, so the ids are compared; id 0 is
    // refused even when they match.
    if (request.passage.id != request.id || request.id == 0) {
        tul_log_warning(kTag, not_found, static_cast<long long>(request.id));
        return API_ERR_BAD_PARAMETER;
    }
    return API_OK;
}

void rest_action(tul_serv_req *req, tul_serv_res *res) {
    ActionRequest request;
    int code = read_action_request(req->json, request, "Missing parameter in passage action\n",
                                   "There is no passage with id %lli\n");
    if (code != API_OK) {
        api_set_error(res, code);
        return;
    }
    // The offset marks the request as coming from an operator: close, 3, becomes 9. A refused or
    // unstored action is answered with status 500.
    if (!passages_perform_action_on(request.passage, request.action + PASSAGE_OPERATOR_OFFSET))
        res->status = 500;
}

// Nothing is written to the response: a request that fails the checks ends with a log line.
void ws_action(tul_serv_ws_req *req, tul_serv_ws_res *) {
    ActionRequest request;
    if (read_action_request(req->json, request,
                            "The request to perform a passage action didn't contain the correct parameters\n",
                            "Could not find the passage\n") != API_OK)
        return;
    passages_perform_action_on(request.passage, request.action + PASSAGE_OPERATOR_OFFSET);
}

} // namespace

void passages_register_rest_routes() {
    api_family_register_rest<passage_family>();
    api_add_rest_route(TUL_SERV_POST, "/apiv1/passage/action", true, rest_action);
}

void passages_register_ws_routes() {
    api_family_register_ws<passage_family>();
    api_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/passage/action", true, ws_action);
}

void passages_register_events() { db_events_register_entity(DB_ENTITY_PASSAGE, {passages_read_json, nullptr, nullptr}); }
