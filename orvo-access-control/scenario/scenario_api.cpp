// The scenario family and the manual run route.
#include "scenario_api.h"

#include "scenario.h"
#include "scenario_db.h"
#include "scenario_model.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "api/family_lists.h"
#include "api/route_registry.h"

#include <libtul/log.h>

namespace {

constexpr const char *kTag = "SCENARIO";

int scenario_all(tul::JsonPtr &array) {
    return api_family::collect<ScenarioRecord>(db_scenario_get_all, scenario_to_json, array);
}

int scenario_get(int64_t id, tul::JsonPtr &object) {
    return api_family::read_one(db_scenario_get, scenario_to_json, id, object);
}

int scenario_create(json_object *body, int64_t &id) {
    ScenarioRecord scenario;
    int code = scenario_from_request(body, scenario);
    if (code != API_OK)
        return code;
    if (!db_scenario_create(scenario))
        return API_ERR_DATABASE;
    id = scenario.id;
    return API_OK;
}

int scenario_update(json_object *body) {
    ScenarioRecord scenario;
    if (!api_fields::read_id(body, "id", scenario.id)) {
        tul_log_error(kTag, "Missing id parameter\n");
        return API_ERR_MISSING_PARAMETER;
    }
    int code = scenario_from_request(body, scenario);
    if (code != API_OK)
        return code;
    return db_scenario_update(scenario) ? API_OK : API_ERR_DATABASE;
}

int scenario_remove(int64_t id) { return db_scenario_delete(id) ? API_OK : API_ERR_DATABASE; }

int scenario_remove_list(const std::vector<int64_t> &ids) {
    return db_scenario_delete_list(ids) ? API_OK : API_ERR_DATABASE;
}

int scenario_search(const std::string &searchstring, tul::JsonPtr &array) {
    return api_family::collect<ScenarioRecord>(
        [&](const DbSink<ScenarioRecord> &sink) { return db_scenario_search(searchstring, sink); }, scenario_to_json,
        array);
}

int scenario_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    return api_family::collect_page<ScenarioRecord>(
        [&](const DbSink<ScenarioRecord> &sink, int64_t &count) { return db_scenario_page(request, sink, count); },
        scenario_to_json, array, page_count);
}

} // namespace

const EntityFamily scenario_family{
    "scenario", "/v1/scenario", kTag, false, true, true, nullptr,
    scenario_all, scenario_get, scenario_create, scenario_update, scenario_remove, scenario_remove_list,
    scenario_search, scenario_page,
};

void scenario_rest_run(tul_serv_req *req, tul_serv_res *res) {
    int64_t id = 0;
    if (!api_fields::read_id(req->json, "id", id)) {
        tul_log_error(kTag, "Missing id parameter\n");
        api_set_error(res, API_ERR_MISSING_PARAMETER);
        return;
    }
    json_object *answer = json_object_new_object();
    if (answer == nullptr) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    json_object_object_add(answer, "result", json_object_new_boolean(scenario_run_manual(id)));
    json_object_put(res->json);
    res->json = answer;
}

void scenario_register_rest_routes() {
    api_family_register_rest<scenario_family>();
    api_add_rest_route(TUL_SERV_POST, "/apiv1/scenario/run", true, scenario_rest_run);
}

void scenario_register_ws_routes() { api_family_register_ws<scenario_family>(); }
