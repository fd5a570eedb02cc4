// Schedules: week plans whose periods the schedule library checks.
#include "place_entities.h"
#include "place_requests.h"
#include "places_json.h"
#include "schedule_periods.h"

#include "db/schedule_db.h"

#include <libtul/log.h>

namespace {

// Turns schedule requests into database calls and database rows back into JSON. A request body
// passes through schedule_from_request, which fills a ScheduleRecord with its periods already
// checked and written as text, and that record goes to the db_schedule functions. Reads run the
// other way, with schedule_to_json parsing the stored text again for each record. The operations
// keep no state between calls, report through an API code and are reached through the
// schedule_family table.
constexpr const char *kTag = "SCHEDULE";
// Ends with nullptr because the table passes it on as a bare pointer without a length.
constexpr const char *kRequired[] = {"name", "enabled", "periods", nullptr};

} // namespace

// Does not read the id, so an update must set it itself. On an error code the record may be partly
// filled and must be dropped.
int schedule_from_request(json_object *body, ScheduleRecord &schedule) {
    json_object *periods = nullptr;
    // A "periods" member that is JSON null passes this test with a null pointer and is refused by
    // schedule_periods_from_request.
    if (!places::read_text(body, "name", kDbNameMax, schedule.name) ||
        !places::read_bool(body, "enabled", schedule.enabled) ||
        !json_object_object_get_ex(body, "periods", &periods)) {
        tul_log_warning(kTag, "Missing parameter in schedule object\n");
        return API_ERR_MISSING_PARAMETER;
    }
    return schedule_periods_from_request(periods, schedule.periods);
}

namespace {

int schedule_all(tul::JsonPtr &array) {
    return places::collect<ScheduleRecord>(db_schedule_get_all, schedule_to_json, array);
}

int schedule_get(int64_t id, tul::JsonPtr &object) {
    return places::read_one(db_schedule_get, schedule_to_json, id, object);
}

int schedule_create(json_object *body, int64_t &id) {
    ScheduleRecord schedule;
    int code = schedule_from_request(body, schedule);
    if (code != API_OK)
        return code;
    if (!db_schedule_create(schedule))
        return API_ERR_DATABASE;
    id = schedule.id;
    return API_OK;
}

int schedule_update(json_object *body) {
    ScheduleRecord schedule;
    // Checked first, so a body without an id is refused before its periods are parsed.
    if (!places::read_id(body, "id", schedule.id)) {
        tul_log_warning(kTag, "Missing id parameter\n");
        return API_ERR_MISSING_PARAMETER;
    }
    int code = schedule_from_request(body, schedule);
    if (code != API_OK)
        return code;
    return db_schedule_update(schedule) ? API_OK : API_ERR_DATABASE;
}

int schedule_remove(int64_t id) { return db_schedule_delete(id) ? API_OK : API_ERR_DATABASE; }

int schedule_remove_list(const std::vector<int64_t> &ids) {
    return db_schedule_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

int schedule_search(const std::string &searchstring, tul::JsonPtr &array) {
    return places::collect<ScheduleRecord>(
        [&](const DbSink<ScheduleRecord> &sink) { return db_schedule_search(searchstring, sink); }, schedule_to_json,
        array);
}

int schedule_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return places::collect_page<ScheduleRecord>(
        [&](const DbSink<ScheduleRecord> &sink, int64_t &count) { return db_schedule_page(request, sink, count); },
        schedule_to_json, array, page_count);
}

} // namespace

// The entries go by position, and the three bools could be swapped without a compile error.
const EntityFamily schedule_family{
    "schedule", "/v1/schedule", kTag, false, true, false, kRequired,
    schedule_all, schedule_get, schedule_create, schedule_update, schedule_remove, schedule_remove_list,
    schedule_search, schedule_page,
};

// The caller owns the returned object. Stored periods that do not load give nullptr, not an empty
// list.
json_object *schedule_to_json(const ScheduleRecord &schedule) {
    std::vector<kvrsch_period> periods;
    if (!schedule_periods_load(schedule.periods, periods))
        return nullptr;
    tul::JsonPtr array(json_object_new_array());
    tul::JsonPtr object(json_object_new_object());
    if (!array || !object)
        return nullptr;
    for (const kvrsch_period &period : periods) {
        tul::JsonPtr item(json_object_new_object());
        if (!item || kvrsch_period_to_json(&period, item.get()) != KVRSCH_OK)
            return nullptr;
        // The array takes over the reference, so release() is needed to avoid freeing the item
        // twice.
        json_object_array_add(array.get(), item.release());
    }
    places::add_id(object.get(), "id", schedule.id);
    places::add_text(object.get(), "name", schedule.name);
    json_object_object_add(object.get(), "enabled", json_object_new_boolean(schedule.enabled));
    json_object_object_add(object.get(), "periods", array.release());
    return object.release();
}
