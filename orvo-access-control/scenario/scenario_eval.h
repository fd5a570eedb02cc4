#pragma once

// Conditions: a parameter's value compared with the condition's value, and
// the strictly left-to-right combination of a rule's conditions.
#include "scenario_model.h"

#include <functional>

// The comparison of parameter value p with v, then inverted when asked. A
// comparator the kind does not know, or a v that cannot be compared with
// p's kind, is logged and false whatever invert says; a comparator outside
// 1 to 6 is false before the inversion.
bool scenario_compare(const ScenarioValue &p, int comparator, const ScenarioValue &v, bool invert);

// The value of a condition's parameter; false when it cannot be fetched
// (the rule is then false).
using ScenarioFetch = std::function<bool(const ScenarioParameter &parameter, ScenarioValue &value)>;

// Whether the rule's conditions hold. Every parameter is fetched, even
// those of conditions that cannot change the result.
bool scenario_conditions_hold(const std::vector<ScenarioCondition> &conditions, const ScenarioFetch &fetch);
