// I/O connections over REST and WebSocket: the JSON form, the standard
// family, the action routes, the database-event reaction and the schedule
// listener.
#include "io_connections.h"
#include "access_requests.h"
#include "passages_json.h"
#include "schedules.h"

#include "api/api_error.h"
#include "api/entity_family.h"
#include "api/family_lists.h"
#include "api/family_body.h"
#include "api/route_registry.h"
#include "core/db_events.h"
#include "db/io_connection_db.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <functional>
#include <mutex>

using namespace access_json;

namespace {

// Converts I/O connection records to and from JSON and answers REST and WebSocket requests on
// them. The family handlers turn a body into a record, call the database layer and reduce the
// outcome to an API code; shared family code reaches them through one table. Action requests from
// both transports go through the same check, which also loads the record, before the command is
// passed on. The registration functions at the end tie these pieces to routes, row events and
// schedule changes.
constexpr const char *kTag = "I/O CONNECTION";

// The caller owns the returned object; null means it could not be allocated.
json_object *to_json(const IoConnectionRecord &c) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    add_id(object, "id", c.id);
    add_text(object, "moduleid", c.moduleid);
    add_int(object, "io", c.io);
    add_int(object, "pulse_time", c.pulse_time);
    add_int(object, "type", c.type);
    add_text(object, "name", c.name);
    add_id(object, "schedule", c.schedule);
    add_int(object, "schedule_action", c.schedule_action);
    add_bool(object, "state", c.state);
    add_bool(object, "display_on_control_page", c.display_on_control_page);
    return object;
}

} // namespace

int io_connection_from_request(json_object *body, IoConnectionRecord &c) {
    if (!read_text(body, "moduleid", kDbModuleIdMax, c.moduleid) || !read_int32(body, "io", c.io) ||
        !read_int32(body, "pulse_time", c.pulse_time) || !read_int32(body, "type", c.type) ||
        !read_text(body, "name", kDbNameMax, c.name) || !read_id(body, "schedule", c.schedule) ||
        !read_int32(body, "schedule_action", c.schedule_action) ||
        !read_bool(body, "display_on_control_page", c.display_on_control_page)) {
        tul_log_warning(kTag, "Missing parameter in I/O connection object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

int io_all(tul::JsonPtr &array) { return api_family::collect<IoConnectionRecord>(db_io_connection_get_all, to_json, array); }

int io_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one<IoConnectionRecord>(db_io_connection_get, to_json, id, object);
}

int io_create(json_object *body, int64_t &id) {
    IoConnectionRecord c;
    int code = io_connection_from_request(body, c);
    if (code != API_OK)
        return code;
    if (!db_io_connection_create(c))
        return API_ERR_DATABASE;
    id = c.id;
    return API_OK;
}

int io_update(json_object *body) {
    IoConnectionRecord c;
    int code = io_connection_from_request(body, c);
    if (code != API_OK)
        return code;
    if (!read_id(body, "id", c.id))
        return API_ERR_MISSING_PARAMETER;
    return db_io_connection_update(c) ? API_OK : API_ERR_DATABASE;
}

int io_remove(int64_t id) { return db_io_connection_delete(id) ? API_OK : API_ERR_DATABASE; }

int io_remove_list(const std::vector<int64_t> &ids) {
    return db_io_connection_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

// The lambda binds the search text, leaving a query that takes only a sink, which is the shape
// collect works with.
int io_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<IoConnectionRecord>(
        [&](const DbSink<IoConnectionRecord> &sink) { return db_io_connection_search(searchstring, sink); }, to_json, array);
}

int io_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<IoConnectionRecord>(
        [&](const DbSink<IoConnectionRecord> &sink, int64_t &count) { return db_io_connection_page(request, sink, count); }, to_json, array,
        page_count);
}

// Initialised by position: entries must follow the field order of EntityFamily, and two swapped
// flags would still compile. The object is also a template argument in the registrations below, so
// it has to keep static storage.
const EntityFamily io_connection_family{
    "io_connection", "/v1/io_connection", kTag,      false,     true,      false,          nullptr,
    io_all,          io_get,              io_create, io_update, io_remove, io_remove_list, io_search,
    io_page,
};

// 0 or the error code of the answer; the connection is read when the
// request is well formed.
int check_action(int64_t id, bool has_action, int32_t action, const char *missing, IoConnectionRecord &c) {
    // Tested first because action holds no request value when it could not be read.
    if (!has_action) {
        tul_log_warning(kTag, "%s", missing);
        return API_ERR_MISSING_PARAMETER;
    }
    // The valid actions are the contiguous range 1 to 4, so 0 and 5 are both refused here, before
    // the database is touched. A new action must extend this range.
    if (action < IO_ACTION_ON || action > IO_ACTION_TOGGLE) {
        tul_log_warning(kTag, "Action %d is not a valid output connection action\n", action);
        return API_ERR_BAD_PARAMETER;
    }
    // A successful read does not yet prove that the row exists, which is why the id is compared
    // afterwards.
    if (!db_io_connection_get(id, c)) {
        tul_log_error(kTag, "Could not fetch I/O connection details from database\n");
        return API_ERR_DATABASE;
    }
    // Commanding a connection that does not exist would publish to no
    // module and report success.
    if (c.id != id || id == 0) {
        tul_log_warning(kTag, "There is no I/O connection with id %lli\n", static_cast<long long>(id));
        return API_ERR_NOT_FOUND;
    }
    if (c.type == IO_CONNECTION_INPUT) {
        tul_log_warning(kTag, "Cannot perform output action on input connection\n");
        return API_ERR_OLEP;
    }
    return API_OK;
}

// The id comes from the path and the action from the body. On success the response is left as it
// was; only a failure sets something on it.
void rest_action(tul_serv_req *req, tul_serv_res *res) {
    const int64_t id = api_family::path_id(io_connection_family, req);
    int32_t action = 0;
    const bool has_action = read_int32(req->json, "action", action);
    IoConnectionRecord c;
    int code = check_action(id, has_action, action, "Missing parameter in I/O connection action\n", c);
    // The command runs only after the check has passed, and its refusal gets the same code as an
    // action on an input.
    if (code == API_OK && !io_connections_perform_action_on(c, action))
        code = API_ERR_OLEP;
    if (code != API_OK)
        api_set_error(res, code);
}

// Here the id comes from the body as well. The response is unused: a bad request is only logged,
// and the client gets no error from this handler.
void ws_action(tul_serv_ws_req *req, tul_serv_ws_res *) {
    constexpr const char *kMissing =
        "the request to perform an I/O connection action didn't contain the correct parameters\n";
    int64_t id = 0;
    int32_t action = 0;
    if (!read_id(req->json, "id", id)) {
        tul_log_warning(kTag, "%s", kMissing);
        return;
    }
    const bool has_action = read_int32(req->json, "action", action);
    IoConnectionRecord c;
    // The record loaded by the check is used directly, which saves a second read by id.
    if (check_action(id, has_action, action, kMissing, c) == API_OK)
        io_connections_perform_action_on(c, action);
}

} // namespace

json_object *io_connections_read_json(int64_t connection) {
    IoConnectionRecord c;
    // A record with another id means the row is gone, so the caller gets null instead of an object
    // with unrelated values.
    if (!db_io_connection_get(connection, c) || c.id != connection)
        return nullptr;
    return to_json(c);
}

void io_connections_register_rest_routes() {
    api_family_register_rest<io_connection_family>();
    // The id pattern sits between the two path parts, and rest_action takes the matched value out
    // again with path_id.
    api_add_rest_route(TUL_SERV_POST, std::string("/apiv1/io_connection/") + kApiIdPattern + "/action", true,
                       rest_action);
}

void io_connections_register_ws_routes() {
    api_family_register_ws<io_connection_family>();
    api_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/io_connection/action", true, ws_action);
}

void io_connections_register_events() {
    // Gives the row events a way to read the connection as JSON and a way to bring its output in
    // line with its schedule after a change.
    db_events_register_entity(DB_ENTITY_IO_CONNECTION,
                              {io_connections_read_json, io_connections_apply_schedule_state, nullptr});
    // Listeners stay for the life of the process: one is enough.
    static std::once_flag listener;
    // A repeated registration must not add a second listener, or one schedule change would be
    // handled twice. The flag is set once the lambda returns, so a failed attempt is logged and
    // not repeated by a later call.
    std::call_once(listener, [] {
        if (!schedules_add_listener(io_connections_schedule_event))
            tul_log_error(kTag, "Could not listen to schedule changes\n");
    });
}
