#pragma once

// The periods of a schedule: the JSON array text the schedule table keeps,
// checked by the schedule library both ways.
#include <libkvr-schedule/model.h>

#include <json-c/json.h>

#include <string>
#include <vector>

// A request's periods: every element must parse. 0, or the API error code.
int schedule_periods_from_request(json_object *periods, std::string &text);

// The stored text; false (logged) when it does not load.
bool schedule_periods_load(const std::string &text, std::vector<kvrsch_period> &periods);
