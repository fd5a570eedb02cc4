// The reader entity over REST and WebSocket, and the reactions to reader
// rows changed anywhere in the cluster.
#include "readers.h"

#include "access/passages_json.h"
#include "api/entity_family.h"
#include "api/family_lists.h"
#include "api/route_registry.h"
#include "dblink/db_events.h"
#include "db/reader_db.h"

#include <libtul/log.h>

#include <string>

namespace {

constexpr const char *kTag = "READER";

int reader_all(tul::JsonPtr &array) {
    return api_family::collect<ReaderRecord>(db_reader_get_all, reader_to_json, array);
}

int reader_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one(db_reader_get, reader_to_json, id, object);
}

// An id in the request body is overwritten with 0 before the insert, so a client cannot choose it.
// The id handed back is the one db_reader_create leaves in the record.
int reader_create(json_object *body, int64_t &id) {
    ReaderRecord reader;
    int code = reader_from_request(body, reader);
    if (code != API_OK)
        return code;
    reader.id = 0;
    if (!db_reader_create(reader))
        return API_ERR_DATABASE;
    id = reader.id;
    return API_OK;
}

// The row to change is named by the id inside the body, and 0 counts as no id given. That check
// comes after parsing, so a malformed body reports its own error first.
int reader_update(json_object *body) {
    ReaderRecord reader;
    int code = reader_from_request(body, reader);
    if (code != API_OK)
        return code;
    if (reader.id == 0)
        return API_ERR_MISSING_PARAMETER;
    return db_reader_update(reader) ? API_OK : API_ERR_DATABASE;
}

int reader_remove(int64_t id) { return db_reader_delete(id) ? API_OK : API_ERR_DATABASE; }

// Ends at the first delete that fails and does not try the ids after it. An empty list succeeds.
int reader_remove_list(const std::vector<int64_t> &ids) {
    for (int64_t id : ids)
        if (!db_reader_delete(id))
            return API_ERR_DATABASE;
    return API_OK;
}

// The lambda binds the search string, which gives collect a function that takes just a sink, as
// db_reader_get_all does.
int reader_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<ReaderRecord>(
        [&](const DbSink<ReaderRecord> &sink) { return db_reader_search(searchstring, sink); }, reader_to_json,
        array);
}

int reader_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<ReaderRecord>(
        [&](const DbSink<ReaderRecord> &sink, int64_t &count) { return db_reader_page(request, sink, count); },
        reader_to_json, array, page_count);
}

// The initialisers are positional, so they must follow the member order of EntityFamily. The
// object is also a template argument of the two registration calls below, so it has to stay at
// namespace scope.
const EntityFamily reader_family{
    "reader",    "/v1/reader", kTag,        false,         true,          false,       nullptr,
    reader_all,  reader_get,   reader_create, reader_update, reader_remove, reader_remove_list, reader_search,
    reader_page,
};

// Uses the family's ordinary GET, so this route has no response format of its own.
void rest_last_code(tul_serv_req *req, tul_serv_res *res) { api_family::rest_get(reader_family, req, res); }

json_object *reader_read_json(int64_t id) { return api_family::read_existing(db_reader_get, reader_to_json, id); }

// The row is read again rather than taken from the event. Comparing the id also catches a read
// that reports success without filling in the record. Modules that do not own the reader get
// success from readers_start too.
bool reader_event_init(int64_t id) {
    ReaderRecord reader;
    if (!db_reader_get(id, reader) || reader.id != id) {
        tul_log_error(kTag, "Could not get reader from database\n");
        return false;
    }
    return readers_start(reader);
}

// Succeeds for a reader that is not running here, so the event can be handled on any module.
bool reader_event_deinit(int64_t id) { return readers_stop(id); }

} // namespace

void readers_register_rest_routes() {
    api_family_register_rest<reader_family>();
    api_add_rest_route(TUL_SERV_GET, std::string("/apiv1/reader/") + kApiIdPattern + "/code/last", false,
                       rest_last_code);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/reader/scan", true, readers_rest_http_scan);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/reader/axis/scan", true, readers_rest_axis_scan);
}

void readers_register_ws_routes() { api_family_register_ws<reader_family>(); }

// The callbacks are given in the order read, start, stop.
void readers_register_events() {
    db_events_register_entity(DB_ENTITY_READER, {reader_read_json, reader_event_init, reader_event_deinit});
}
