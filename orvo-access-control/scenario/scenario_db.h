#pragma once

// The scenario table and its schedule links.
#include "scenario_model.h"

#include "db/page_builder.h"

#include <cstdint>
#include <string>
#include <vector>

// One transaction each: the row and its schedule links.
bool db_scenario_create(ScenarioRecord &scenario);
bool db_scenario_update(const ScenarioRecord &scenario);
bool db_scenario_delete_list(const std::vector<std::int64_t> &ids);
bool db_scenario_delete(std::int64_t id);

bool db_scenario_get(std::int64_t id, ScenarioRecord &scenario);
bool db_scenario_get_all(const DbSink<ScenarioRecord> &sink);
bool db_scenario_count(std::int64_t &count);
bool db_scenario_search(const std::string &searchstring, const DbSink<ScenarioRecord> &sink);
DbPage db_scenario_page(const PageRequest &request, const DbSink<ScenarioRecord> &sink, std::int64_t &page_count);

// The scenarios a trigger fires, and the schedule scenarios of a schedule.
bool db_scenario_list_by_trigger(std::int32_t type, std::int32_t source, std::int64_t trigger_id,
                                 std::vector<ScenarioRecord> &scenarios);
bool db_scenario_list_by_schedule(std::int32_t type, std::int64_t schedule, std::vector<ScenarioRecord> &scenarios);
