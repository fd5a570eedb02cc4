// The scenario's JSON forms: requests, answers and the stored rules text.
#include "scenario_model.h"

#include "api/api_error.h"
#include "api/api_fields.h"
#include "db/records.h"

#include <libmdbp/uid.h>
#include <libtul/handles.hpp>
#include <libtul/json_access.hpp>
#include <libtul/log.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Converts scenarios between JSON and the structs of the model, for API bodies and for the stored
// rules text. Reading runs top down: scenario_from_request and scenario_rules_from_text both hand
// their rules to scenario_rule_from_json, which parses conditions and commands and lets
// scenario_value_from_json pick a value's kind from its JSON type. Writing uses the same keys in
// the other direction. The two readers differ on a bad rule: a request is rejected as a whole,
// while stored text loses just that rule.
constexpr const char *kTag = "SCENARIO";

using tul::json::member;

ScenarioValue make(ScenarioValueKind kind) {
    ScenarioValue v;
    v.kind = kind;
    return v;
}

bool is_int32(json_object *json) {
    if (!json_object_is_type(json, json_type_int))
        return false;
    // Read in 64 bits because json_object_get_int clamps to the 32-bit range, which would hide the
    // overflow: 2147483648 is refused here, 2147483647 passes.
    const int64_t wide = json_object_get_int64(json);
    return wide >= std::numeric_limits<int32_t>::min() && wide <= std::numeric_limits<int32_t>::max();
}

bool unknown_type() {
    tul_log_error(kTag, "Scenario condition value is of unknown type\n");
    return false;
}

bool read_int(json_object *object, const char *key, int32_t &out) { return tul::json::read_int32(object, key, out); }

// A key that is there, JSON null included (json-c holds null as no object).
bool present(json_object *object, const char *key, json_object *&value) {
    // Set ahead of the short-circuit below, so that the caller holds null and no leftover pointer
    // when object is not a JSON object.
    value = nullptr;
    return object != nullptr && json_object_is_type(object, json_type_object) &&
           json_object_object_get_ex(object, key, &value);
}

bool parse_condition(json_object *json, ScenarioCondition &condition) {
    json_object *parameter = member(json, "parameter");
    json_object *parameter_value = nullptr, *value = nullptr;
    // Presence is judged apart from content: a "value" of JSON null counts as present here and is
    // then refused by scenario_value_from_json, with the message for an unknown type instead of a
    // missing key.
    const bool has_parameter_value = present(parameter, "value", parameter_value);
    const bool has_value = present(json, "value", value);
    // The order matters: parameter is tested for null and for being an object before its own keys
    // are read. On failure condition may be partly filled, and scenario_rule_from_json drops it.
    if (!tul::json::read_bool(json, "invert", condition.invert) || parameter == nullptr ||
        !json_object_is_type(parameter, json_type_object) || !read_int(parameter, "type", condition.parameter.type) ||
        !api_fields::read_id(parameter, "id", condition.parameter.id) ||
        !api_fields::read_id(parameter, "id2", condition.parameter.id2) || !has_parameter_value ||
        !read_int(json, "comparator", condition.comparator) || !read_int(json, "next_logic", condition.next_logic) ||
        !has_value) {
        tul_log_error(kTag, "Missing parameter in scenario rule condition object\n");
        return false;
    }
    return scenario_value_from_json(parameter_value, condition.parameter.value) &&
           scenario_value_from_json(value, condition.value);
}

// The first five keys are required. The message keys are optional, and leaving them out is no
// error.
bool parse_command(json_object *json, ScenarioCommand &command) {
    if (!read_int(json, "action", command.action) || !read_int(json, "int_param", command.int_param) ||
        !api_fields::read_text(json, "str_param", kScenarioTextMax, command.str_param) ||
        !read_int(json, "io_connection_action", command.io_connection_action) ||
        !read_int(json, "passage_action", command.passage_action)) {
        tul_log_error(kTag, "Missing parameter in scenario rule command object\n");
        return false;
    }
    // Read into locals so that the command takes the type and the destination together or not at
    // all. With one of them missing it keeps its defaults, message_type 1 and no destination, and
    // uid and value are not read either.
    int32_t type = 0;
    std::string destination;
    if (read_int(json, "message_type", type) &&
        api_fields::read_text(json, "message_destination", kScenarioTextMax, destination)) {
        command.message_type = type;
        command.message_destination = destination;
        // Optional even beside a message: an id that cannot be read becomes 0 and does not fail
        // the command. value below is treated the same way.
        if (!api_fields::read_id(json, "uid", command.uid))
            command.uid = 0;
        if (!tul::json::read_int64(json, "value", command.value))
            command.value = 0;
    }
    return true;
}

// Adding an object to its parent hands over the reference, so releasing the returned object
// releases the nested ones too. Nothing here may be released separately.
json_object *condition_to_json(const ScenarioCondition &c) {
    json_object *object = json_object_new_object();
    json_object *parameter = json_object_new_object();
    json_object_object_add(object, "invert", json_object_new_boolean(c.invert));
    json_object_object_add(parameter, "type", json_object_new_int(c.parameter.type));
    api_fields::add_id(parameter, "id", c.parameter.id);
    api_fields::add_id(parameter, "id2", c.parameter.id2);
    json_object_object_add(parameter, "value", scenario_value_to_json(c.parameter.value));
    json_object_object_add(object, "parameter", parameter);
    json_object_object_add(object, "comparator", json_object_new_int(c.comparator));
    json_object_object_add(object, "next_logic", json_object_new_int(c.next_logic));
    json_object_object_add(object, "value", scenario_value_to_json(c.value));
    return object;
}

// The message keys are written even for a command that came without them, with the defaults of
// ScenarioCommand, so an answer can hold more keys than the request did.
json_object *command_to_json(const ScenarioCommand &c) {
    json_object *object = json_object_new_object();
    json_object_object_add(object, "action", json_object_new_int(c.action));
    json_object_object_add(object, "int_param", json_object_new_int(c.int_param));
    json_object_object_add(object, "str_param", json_object_new_string(c.str_param.c_str()));
    json_object_object_add(object, "io_connection_action", json_object_new_int(c.io_connection_action));
    json_object_object_add(object, "passage_action", json_object_new_int(c.passage_action));
    json_object_object_add(object, "message_type", json_object_new_int(c.message_type));
    json_object_object_add(object, "message_destination", json_object_new_string(c.message_destination.c_str()));
    api_fields::add_id(object, "uid", c.uid);
    json_object_object_add(object, "value", json_object_new_int64(c.value));
    return object;
}

json_object *rule_to_json(const ScenarioRule &rule) {
    json_object *object = json_object_new_object();
    json_object *conditions = json_object_new_array();
    for (const ScenarioCondition &c : rule.conditions)
        json_object_array_add(conditions, condition_to_json(c));
    json_object *commands = json_object_new_array();
    for (const ScenarioCommand &c : rule.commands)
        json_object_array_add(commands, command_to_json(c));
    json_object_object_add(object, "conditions", conditions);
    json_object_object_add(object, "commands", commands);
    return object;
}

int missing_object() {
    tul_log_error(kTag, "Missing parameter in scenario object\n");
    return API_ERR_MISSING_PARAMETER;
}

} // namespace

ScenarioValue ScenarioValue::of_bool(bool v) {
    ScenarioValue s = make(ScenarioValueKind::boolean);
    s.boolean = v;
    return s;
}
ScenarioValue ScenarioValue::of_int(std::int32_t v) {
    ScenarioValue s = make(ScenarioValueKind::integer);
    s.integer = v;
    return s;
}
// real_text stays empty, which makes scenario_value_to_json format the number itself. A caller
// that has the original text sets it afterwards.
ScenarioValue ScenarioValue::of_real(double v) {
    ScenarioValue s = make(ScenarioValueKind::real);
    s.real = v;
    return s;
}
ScenarioValue ScenarioValue::of_text(std::string v) {
    ScenarioValue s = make(ScenarioValueKind::text);
    s.text = std::move(v);
    return s;
}
ScenarioValue ScenarioValue::of_uid(std::int64_t v) {
    ScenarioValue s = make(ScenarioValueKind::uid);
    s.uid = v;
    return s;
}
ScenarioValue ScenarioValue::of_ints(std::vector<std::int32_t> v) {
    ScenarioValue s = make(ScenarioValueKind::int_array);
    s.ints = std::move(v);
    return s;
}
ScenarioValue ScenarioValue::of_uids(std::vector<std::int64_t> v) {
    ScenarioValue s = make(ScenarioValueKind::uid_array);
    s.uids = std::move(v);
    return s;
}

// The JSON type selects the kind; no kind is named in the JSON itself. value is reset first, so a
// refused input leaves it unset and not at its former content. A null pointer counts as JSON null
// and is refused.
bool scenario_value_from_json(json_object *json, ScenarioValue &value) {
    value = ScenarioValue{};
    switch (json_object_get_type(json)) {
    case json_type_boolean:
        value = ScenarioValue::of_bool(json_object_get_boolean(json) != 0);
        return true;
    case json_type_int:
        // Kept 32-bit; a wider number is refused rather than cut.
        if (!is_int32(json))
            return unknown_type();
        value = ScenarioValue::of_int(json_object_get_int(json));
        return true;
    case json_type_double: {
        const double real = json_object_get_double(json);
        // Infinity and NaN have no form as JSON numbers, so they are refused before they can reach
        // a stored rule.
        if (!std::isfinite(real))
            return unknown_type();
        value = ScenarioValue::of_real(real);
        // The parser keeps the number's own text; a double made here has none.
        value.real_text = json_object_get_string(json);
        return true;
    }
    case json_type_string: {
        const char *text = json_object_get_string(json);
        // JSON has no type for uids, so each string is tried as one first and 0 is taken to mean
        // that it is none. A text that happens to read as a uid therefore becomes the uid kind and
        // is compared as a number.
        const int64_t uid = mdbp_str_to_uid(text);
        if (uid != 0)
            value = ScenarioValue::of_uid(uid);
        else
            value = ScenarioValue::of_text(db_fitted_text(tul::json::text_of(json), kScenarioTextMax));
        return true;
    }
    case json_type_array: {
        // Items past the 16th are dropped without a log line.
        const size_t length = std::min(json_object_array_length(json), kScenarioMaxArray);
        // The first item alone decides the kind of the whole array, and an empty array counts as
        // integers. Later items are converted and not checked: [1, "7"] gives 1 and 7.
        if (length == 0 || json_object_is_type(json_object_array_get_idx(json, 0), json_type_int)) {
            std::vector<int32_t> ints;
            for (size_t i = 0; i < length; ++i)
                ints.push_back(json_object_get_int(json_object_array_get_idx(json, i)));
            value = ScenarioValue::of_ints(std::move(ints));
        } else {
            std::vector<int64_t> uids;
            for (size_t i = 0; i < length; ++i)
                uids.push_back(mdbp_json_obj_to_uid(json_object_array_get_idx(json, i)));
            value = ScenarioValue::of_uids(std::move(uids));
        }
        return true;
    }
    default:
        return unknown_type();
    }
}

// The caller owns the returned object, unless it adds it to a parent, which then takes it over.
json_object *scenario_value_to_json(const ScenarioValue &value) {
    switch (value.kind) {
    case ScenarioValueKind::boolean:
        return json_object_new_boolean(value.boolean);
    case ScenarioValueKind::integer:
        return json_object_new_int(value.integer);
    case ScenarioValueKind::real:
        // With the kept text the number is written exactly as it came in, so 0.10 stays 0.10 and
        // does not turn into 0.1.
        return value.real_text.empty() ? json_object_new_double(value.real)
                                       : json_object_new_double_s(value.real, value.real_text.c_str());
    case ScenarioValueKind::text:
        return json_object_new_string(value.text.c_str());
    case ScenarioValueKind::uid:
        return mdbp_uid_to_json_obj(value.uid);
    case ScenarioValueKind::int_array: {
        json_object *array = json_object_new_array();
        for (int32_t v : value.ints)
            json_object_array_add(array, json_object_new_int(v));
        return array;
    }
    case ScenarioValueKind::uid_array: {
        json_object *array = json_object_new_array();
        for (int64_t v : value.uids)
            json_object_array_add(array, mdbp_uid_to_json_obj(v));
        return array;
    }
    case ScenarioValueKind::unset:
        break;
    }
    // Reached for an unset value. scenario_value_from_json refuses objects, so a rule holding such
    // a value does not parse when it is read back.
    return json_object_new_object();
}

// On failure rule keeps what was parsed up to the bad entry, so the caller has to discard it. Both
// keys must be arrays but may be empty, and an empty conditions array makes a rule that holds
// whenever it is evaluated.
bool scenario_rule_from_json(json_object *json, ScenarioRule &rule) {
    rule = ScenarioRule{};
    json_object *conditions = member(json, "conditions");
    json_object *commands = member(json, "commands");
    if (conditions == nullptr || commands == nullptr || !json_object_is_type(conditions, json_type_array) ||
        !json_object_is_type(commands, json_type_array)) {
        tul_log_error(kTag, "Missing parameter in scenario rule\n");
        return false;
    }
    // The cut comes before parsing: a ninth condition is dropped without a log line and cannot
    // fail the rule, even when it is malformed.
    const size_t condition_count = std::min(json_object_array_length(conditions), kScenarioMaxConditions);
    for (size_t i = 0; i < condition_count; ++i) {
        ScenarioCondition condition;
        if (!parse_condition(json_object_array_get_idx(conditions, i), condition)) {
            tul_log_error(kTag, "Rule condition %d is invalid\n", static_cast<int>(i + 1));
            return false;
        }
        rule.conditions.push_back(std::move(condition));
    }
    // Cut like the conditions: the first eight commands are parsed and must all be valid, the rest
    // are not looked at.
    const size_t command_count = std::min(json_object_array_length(commands), kScenarioMaxCommands);
    for (size_t i = 0; i < command_count; ++i) {
        ScenarioCommand command;
        if (!parse_command(json_object_array_get_idx(commands, i), command)) {
            tul_log_error(kTag, "Rule command %d is invalid\n", static_cast<int>(i + 1));
            return false;
        }
        rule.commands.push_back(std::move(command));
    }
    return true;
}

// Returns a new array that the caller has to release or add to a parent. Rules keep their order.
json_object *scenario_rules_to_json(const std::vector<ScenarioRule> &rules) {
    json_object *array = json_object_new_array();
    for (const ScenarioRule &rule : rules)
        json_object_array_add(array, rule_to_json(rule));
    return array;
}

std::string scenario_rules_text(const std::vector<ScenarioRule> &rules) {
    tul::JsonPtr array(scenario_rules_to_json(rules));
    // The returned text belongs to the JSON object, so it is copied into the std::string before
    // array goes out of scope and releases it.
    return json_object_to_json_string_ext(array.get(), JSON_C_TO_STRING_PLAIN);
}

bool scenario_rules_from_text(const std::string &text, std::vector<ScenarioRule> &rules) {
    // Cleared first, so that a failure leaves no rules from an earlier use of the vector.
    rules.clear();
    tul::JsonPtr array(json_tokener_parse(text.c_str()));
    if (!array || !json_object_is_type(array.get(), json_type_array)) {
        tul_log_error(kTag, "Scenario row contained invalid JSON rules\n");
        return false;
    }
    // The limit counts entries and not accepted rules: of 18 stored rules with one invalid among
    // the first 16, 15 are kept and the 17th does not move up.
    const size_t count = std::min(json_object_array_length(array.get()), kScenarioMaxRules);
    for (size_t i = 0; i < count; ++i) {
        ScenarioRule rule;
        if (!scenario_rule_from_json(json_object_array_get_idx(array.get(), i), rule)) {
            tul_log_error(kTag, "Scenario contained invalid rule\n");
            // Skipping keeps the remaining rules usable. The function still returns true, so
            // success may come with fewer rules than were stored, or with none.
            continue;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

// Fills everything but the id, which is left as the caller set it. On an error scenario may
// already hold the new name, type or trigger, or part of the lists, so it should not be used then.
int scenario_from_request(json_object *body, ScenarioRecord &scenario) {
    json_object *trigger = member(body, "trigger");
    json_object *schedules = member(body, "schedules");
    json_object *rules = member(body, "rules");
    // trigger is tested for null before its keys are read, and both lists are known to be arrays
    // before the loops below index them.
    if (!api_fields::read_text(body, "name", kDbNameMax, scenario.name) ||
        !read_int(body, "type", scenario.type) || trigger == nullptr ||
        !api_fields::read_id(trigger, "id", scenario.trigger_id) ||
        !read_int(trigger, "source", scenario.trigger_source) || schedules == nullptr ||
        !json_object_is_type(schedules, json_type_array) || rules == nullptr ||
        !json_object_is_type(rules, json_type_array))
        return missing_object();
    scenario.schedules.clear();
    for (size_t i = 0; i < json_object_array_length(schedules); ++i) {
        // Just the id is taken from the request. The name stays empty here, whatever the body
        // says.
        ScenarioSchedule schedule;
        if (!api_fields::read_id(json_object_array_get_idx(schedules, i), "id", schedule.id)) {
            tul_log_error(kTag, "Missing param in scenario schedule\n");
            return API_ERR_MISSING_PARAMETER;
        }
        // Tested after the id was read: a ninth entry without a valid id still fails the request,
        // while a valid ninth ends the loop with the warning and later entries are not looked at.
        if (scenario.schedules.size() == kScenarioMaxSchedules) {
            tul_log_warning(kTag, "Maximum scenario schedule count %d is reached\n",
                            static_cast<int>(kScenarioMaxSchedules));
            break;
        }
        scenario.schedules.push_back(schedule);
    }
    scenario.rules.clear();
    // Rules past the 16th are dropped without the warning that the schedules get.
    const size_t count = std::min(json_object_array_length(rules), kScenarioMaxRules);
    for (size_t i = 0; i < count; ++i) {
        ScenarioRule rule;
        // One bad rule rejects the request, so that the sender learns of it, where
        // scenario_rules_from_text would go on without the rule. The details were logged while
        // parsing.
        if (!scenario_rule_from_json(json_object_array_get_idx(rules, i), rule))
            return API_ERR_MISSING_PARAMETER;
        scenario.rules.push_back(std::move(rule));
    }
    return API_OK;
}

// The caller owns the result and has to expect null when the outer object cannot be allocated.
json_object *scenario_to_json(const ScenarioRecord &scenario) {
    json_object *object = json_object_new_object();
    if (object == nullptr)
        return nullptr;
    api_fields::add_id(object, "id", scenario.id);
    json_object_object_add(object, "name", json_object_new_string(scenario.name.c_str()));
    json_object_object_add(object, "type", json_object_new_int(scenario.type));
    json_object *trigger = json_object_new_object();
    api_fields::add_id(trigger, "id", scenario.trigger_id);
    json_object_object_add(trigger, "source", json_object_new_int(scenario.trigger_source));
    json_object_object_add(object, "trigger", trigger);
    json_object *schedules = json_object_new_array();
    for (const ScenarioSchedule &s : scenario.schedules) {
        json_object *item = json_object_new_object();
        api_fields::add_id(item, "id", s.id);
        json_object_object_add(item, "name", json_object_new_string(s.name.c_str()));
        json_object_array_add(schedules, item);
    }
    json_object_object_add(object, "schedules", schedules);
    // The same form that scenario_rules_text stores, here nested in the answer as JSON and not as
    // a string.
    json_object_object_add(object, "rules", scenario_rules_to_json(scenario.rules));
    return object;
}
