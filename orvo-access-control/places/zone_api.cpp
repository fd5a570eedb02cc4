// Zones: population is the users inside plus the operator's offset.
#include "place_entities.h"
#include "place_requests.h"
#include "places_json.h"

#include "db/zone_db.h"

#include <libtul/log.h>

namespace {

// Checks zone requests, passes them to the db_zone functions and turns rows into JSON. Create and
// update share zone_from_request for the name and capacity, and the zone_family table makes the
// operations available to the common routes. The offset has a handler of its own,
// zone_rest_population_offset, which writes it and then reads the zone back for the answer. All
// answers with a zone go through zone_to_json, where the offset is added to the count.
constexpr const char *kTag = "ZONE";

} // namespace

// Reads neither the id nor the population members, so an offset sent in a create or update body
// has no effect here.
int zone_from_request(json_object *body, ZoneRecord &zone) {
    if (!places::read_text(body, "name", kDbNameMax, zone.name) ||
        !places::read_int32(body, "max_users", zone.max_users)) {
        tul_log_warning(kTag, "Missing parameter in new zone object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return API_OK;
}

namespace {

int zone_all(tul::JsonPtr &array) { return places::collect<ZoneRecord>(db_zone_get_all, zone_to_json, array); }

int zone_get(int64_t id, tul::JsonPtr &object) { return places::read_one(db_zone_get, zone_to_json, id, object); }

int zone_create(json_object *body, int64_t &id) {
    ZoneRecord zone;
    int code = zone_from_request(body, zone);
    if (code != API_OK)
        return code;
    if (!db_zone_create(zone))
        return API_ERR_DATABASE;
    // Taken from the record after the insert, since the body supplies no id on this path.
    id = zone.id;
    return API_OK;
}

int zone_update(json_object *body) {
    ZoneRecord zone;
    int code = zone_from_request(body, zone);
    if (code != API_OK)
        return code;
    // Needed to name the row, as zone_from_request leaves the id alone.
    if (!places::read_id(body, "id", zone.id))
        return API_ERR_MISSING_PARAMETER;
    return db_zone_update(zone) ? API_OK : API_ERR_DATABASE;
}

int zone_remove(int64_t id) { return db_zone_delete(id) ? API_OK : API_ERR_DATABASE; }

int zone_remove_list(const std::vector<int64_t> &ids) { return db_zone_delete_list(ids) ? API_OK : API_ERR_DATABASE; }

int zone_search(const std::string &searchstring, tul::JsonPtr &array) {
    return places::collect<ZoneRecord>(
        [&](const DbSink<ZoneRecord> &sink) { return db_zone_search(searchstring, sink); }, zone_to_json, array);
}

int zone_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return places::collect_page<ZoneRecord>(
        [&](const DbSink<ZoneRecord> &sink, int64_t &count) { return db_zone_page(request, sink, count); },
        zone_to_json, array, page_count);
}

} // namespace

const EntityFamily zone_family{
    "zone", "/v1/zone", kTag, false, true, false, nullptr,
    zone_all, zone_get, zone_create, zone_update, zone_remove, zone_remove_list, zone_search,
    zone_page,
};

json_object *zone_to_json(const ZoneRecord &zone) {
    // A plain pointer is enough because no later step returns early. The caller owns the result.
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    places::add_id(object, "id", zone.id);
    places::add_text(object, "name", zone.name);
    json_object_object_add(object, "max_users", json_object_new_int(zone.max_users));
    // The sum is sent, not the bare count: three users inside and an offset of 2 give 5. A client
    // gets the count back by subtracting the offset, which is sent as well.
    json_object_object_add(object, "population", json_object_new_int64(zone.population + zone.population_offset));
    json_object_object_add(object, "population_offset", json_object_new_int(zone.population_offset));
    return object;
}

void zone_rest_population_offset(tul_serv_req *req, tul_serv_res *res) {
    int64_t id = 0;
    int32_t offset = 0;
    if (!places::read_id(req->json, "id", id) || !places::read_int32(req->json, "population_offset", offset)) {
        tul_log_warning(kTag, "Missing parameter in zone population offset\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    // A failed write returns here, so the old zone is never sent as if the change had worked.
    if (!db_zone_set_population_offset(id, offset)) {
        tul_log_error(kTag, "Could not set the population offset of zone %lli\n", static_cast<long long>(id));
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    // Read again after the write, so the population in the answer includes the offset just stored.
    places::answer(res, API_OK, tul::JsonPtr(places::read_existing(db_zone_get, zone_to_json, id)));
}
