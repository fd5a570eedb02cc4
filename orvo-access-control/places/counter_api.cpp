// Counters: named integers that never go below 0 when counted down.
#include "place_entities.h"
#include "place_requests.h"
#include "places_json.h"

#include "db/counter_db.h"

#include <libtul/log.h>

namespace {

constexpr const char *kTag = "COUNTER";

} // namespace

// Fills only the name and value and leaves counter.id alone, since a create has no id yet and an
// update reads it in a separate step. The checks short-circuit, so a missing name means the value
// is not read at all.
int counter_from_request(json_object *body, CounterRecord &counter) {
    if (!places::read_text(body, "name", kDbNameMax, counter.name) ||
        !places::read_int64(body, "value", counter.value)) {
        tul_log_warning(kTag, "Missing parameter in new counter object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

int counter_all(tul::JsonPtr &array) {
    return places::collect<CounterRecord>(db_counter_get_all, counter_to_json, array);
}

int counter_get(int64_t id, tul::JsonPtr &object) {
    return places::read_one(db_counter_get, counter_to_json, id, object);
}

// The id parameter is written only on success. A caller that gets an error code back finds it
// unchanged.
int counter_create(json_object *body, int64_t &id) {
    CounterRecord counter;
    int code = counter_from_request(body, counter);
    if (code != API_OK)
        return code;
    if (!db_counter_create(counter))
        return API_ERR_DATABASE;
    // Taken from the record after the insert, because nothing in this function reads an id from
    // the body.
    id = counter.id;
    return API_OK;
}

int counter_update(json_object *body) {
    CounterRecord counter;
    int code = counter_from_request(body, counter);
    if (code != API_OK)
        return code;
    if (!places::read_id(body, "id", counter.id))
        return API_ERR_MISSING_PARAMETER;
    return db_counter_update(counter) ? API_OK : API_ERR_DATABASE;
}

int counter_remove(int64_t id) { return db_counter_delete(id) ? API_OK : API_ERR_DATABASE; }

int counter_remove_list(const std::vector<int64_t> &ids) {
    return db_counter_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

// The lambda binds the search text, which turns the two-argument query into the one-argument form
// that collect also gets from db_counter_get_all.
int counter_search(const std::string &searchstring, tul::JsonPtr &array) {
    return places::collect<CounterRecord>(
        [&](const DbSink<CounterRecord> &sink) { return db_counter_search(searchstring, sink); }, counter_to_json,
        array);
}

int counter_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return places::collect_page<CounterRecord>(
        [&](const DbSink<CounterRecord> &sink, int64_t &count) { return db_counter_page(request, sink, count); },
        counter_to_json, array, page_count);
}

// Common body of the increment and decrement handlers: step is the database function to run and
// what is the verb for the log line. The row is read again after the step, so the answer carries
// the value the database now holds rather than one computed here.
void count(tul_serv_req *req, tul_serv_res *res, bool (*step)(std::int64_t), const char *what) {
    int64_t id = 0;
    if (!places::read_id(req->json, "id", id)) {
        tul_log_warning(kTag, "Missing id parameter\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    // A failed step ends here, before the read, so the client never gets an unchanged counter
    // presented as a success.
    if (!step(id)) {
        tul_log_error(kTag, "Could not %s counter %lli\n", what, static_cast<long long>(id));
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // An unknown id changed nothing and reads back as nothing.
    places::answer(res, API_OK, tul::JsonPtr(places::read_existing(db_counter_get, counter_to_json, id)));
}

} // namespace

// The initialiser is positional, so its order has to follow the fields of EntityFamily. The
// nullptr stands where schedule_family passes its list of required keys.
const EntityFamily counter_family{
    "counter", "/v1/counter", kTag, false, true, false, nullptr,
    counter_all, counter_get, counter_create, counter_update, counter_remove, counter_remove_list, counter_search,
    counter_page,
};

// The caller owns the returned object and must put it or hand it on.
json_object *counter_to_json(const CounterRecord &counter) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    places::add_id(object, "id", counter.id);
    places::add_text(object, "name", counter.name);
    json_object_object_add(object, "value", json_object_new_int64(counter.value));
    return object;
}

void counter_rest_increment(tul_serv_req *req, tul_serv_res *res) {
    count(req, res, db_counter_increment, "increment");
}

void counter_rest_decrement(tul_serv_req *req, tul_serv_res *res) {
    count(req, res, db_counter_decrement, "decrement");
}
