#pragma once

// Scenarios: a trigger, the schedules of schedule scenarios and up to 16
// rules of conditions and commands. The rules are kept in the database as
// the JSON text of their array, in the form the API reads and writes.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum scenario_type : int {
    SCENARIO_TYPE_EVENT = 1,
    SCENARIO_TYPE_VETO = 2,
    SCENARIO_TYPE_SCHEDULE = 3,
};

constexpr std::size_t kScenarioMaxSchedules = 8;
constexpr std::size_t kScenarioMaxRules = 16;
constexpr std::size_t kScenarioMaxConditions = 8;
constexpr std::size_t kScenarioMaxCommands = 8;
constexpr std::size_t kScenarioMaxArray = 16;
constexpr std::size_t kScenarioTextMax = 255;

enum class ScenarioValueKind : int {
    unset = 0,
    boolean = 1,
    integer = 2,
    real = 3,
    text = 4,
    uid = 5,
    int_array = 6,
    uid_array = 7,
};

// A value of a condition: one kind, the member of that kind set.
struct ScenarioValue {
    ScenarioValueKind kind = ScenarioValueKind::unset;
    bool boolean = false;
    std::int32_t integer = 0;
    // Held at full precision, with the text the operator sent, so that a
    // save writes back what came in.
    double real = 0;
    std::string real_text;
    std::string text;
    std::int64_t uid = 0;
    std::vector<std::int32_t> ints;
    std::vector<std::int64_t> uids;

    static ScenarioValue of_bool(bool v);
    static ScenarioValue of_int(std::int32_t v);
    static ScenarioValue of_real(double v);
    static ScenarioValue of_text(std::string v);
    static ScenarioValue of_uid(std::int64_t v);
    static ScenarioValue of_ints(std::vector<std::int32_t> v);
    static ScenarioValue of_uids(std::vector<std::int64_t> v);
};

struct ScenarioParameter {
    std::int32_t type = 0;
    std::int64_t id = 0;
    std::int64_t id2 = 0;
    ScenarioValue value;
};

enum scenario_comparator : int {
    SCENARIO_EQUAL = 1,
    SCENARIO_LESS = 2,
    SCENARIO_GREATER = 3,
    SCENARIO_LESS_OR_EQUAL = 4,
    SCENARIO_GREATER_OR_EQUAL = 5,
    SCENARIO_CONTAINS = 6,
};

enum scenario_logic : int {
    SCENARIO_AND = 1,
    SCENARIO_OR = 2,
};

struct ScenarioCondition {
    bool invert = false;
    ScenarioParameter parameter;
    std::int32_t comparator = 0;
    std::int32_t next_logic = 0;
    ScenarioValue value;
};

struct ScenarioCommand {
    std::int32_t action = 0;
    std::int32_t int_param = 0;
    std::string str_param;
    std::int32_t io_connection_action = 0;
    std::int32_t passage_action = 0;
    std::int32_t message_type = 1;
    std::string message_destination;
    std::int64_t uid = 0;
    std::int64_t value = 0;
};

struct ScenarioRule {
    std::vector<ScenarioCondition> conditions;
    std::vector<ScenarioCommand> commands;
};

struct ScenarioSchedule {
    std::int64_t id = 0;
    std::string name;
};

struct ScenarioRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t type = 0;
    std::int32_t trigger_source = 0;
    std::int64_t trigger_id = 0;
    std::vector<ScenarioSchedule> schedules;
    std::vector<ScenarioRule> rules;
};

// JSON null and objects are refused ("Scenario condition value is of
// unknown type\n").
bool scenario_value_from_json(json_object *json, ScenarioValue &value);
// A new object; an unset value is an empty object.
json_object *scenario_value_to_json(const ScenarioValue &value);

// One rule of a request or of a stored row; false (logged) when a key is
// missing or a condition or command does not parse.
bool scenario_rule_from_json(json_object *json, ScenarioRule &rule);
json_object *scenario_rules_to_json(const std::vector<ScenarioRule> &rules);

// The stored column: compact JSON text of the rules array.
std::string scenario_rules_text(const std::vector<ScenarioRule> &rules);
// A text that is no JSON array gives no rules (logged); a rule that does not
// parse is left out (logged).
bool scenario_rules_from_text(const std::string &text, std::vector<ScenarioRule> &rules);

// A create or update body: 0 or the API error code (logged). Update reads
// its id apart.
int scenario_from_request(json_object *body, ScenarioRecord &scenario);
// The API form; schedules with their names as read.
json_object *scenario_to_json(const ScenarioRecord &scenario);
