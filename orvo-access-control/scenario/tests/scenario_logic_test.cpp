// Comparisons of every value kind and the left-to-right logic of a rule,
// as tables; the value kinds read from JSON and written back.
#include "scenario_eval.h"
#include "scenario_model.h"

#include "log_capture.h"

#include <libtul/handles.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using V = ScenarioValue;

// One row of the table, read as "p comparator v", with p as the value of the condition's parameter
// and v as the limit it is held against.
struct CompareCase {
    const char *name;
    V p;
    int comparator;
    V v;
    // Flips the outcome of a comparison that was carried out. A refused comparison stays false
    // either way, so inverting a meaningless condition cannot make it hold.
    bool invert;
    bool expected;
    const char *logged; // "" when nothing is logged
};

// Comparators are 1 =, 2 <, 3 >, 4 <=, 5 >= and 6 contains. A number outside these is not a
// refusal: it gives false without a log line, so with invert it becomes true. That is how 7 on
// integers differs from "contains" on integers, which stays false.
TEST(ScenarioCompare, EveryKindAndComparator) {
    // Several rows are chosen to catch a wrong conversion. 2 < 2.5 would fail if the limit were
    // cut to 2, and 2.5 > 2 would fail if the parameter were. UID -1 < 1 would fail with unsigned
    // order, and "ABC" < "abc" rests on the byte values 65 and 97.
    const CompareCase cases[] = {
        {"bool equal", V::of_bool(true), 1, V::of_bool(true), false, true, ""},
        {"bool equal inverted", V::of_bool(true), 1, V::of_bool(true), true, false, ""},
        {"bool less refused, invert ignored", V::of_bool(false), 2, V::of_bool(true), true, false,
         "Boolean values can only be compared on equality"},
        {"int =", V::of_int(5), 1, V::of_int(5), false, true, ""},
        {"int <", V::of_int(4), 2, V::of_int(5), false, true, ""},
        {"int >", V::of_int(4), 3, V::of_int(5), false, false, ""},
        {"int <=", V::of_int(5), 4, V::of_int(5), false, true, ""},
        {"int >=", V::of_int(4), 5, V::of_int(5), false, false, ""},
        {"int contains refused, invert ignored", V::of_int(4), 6, V::of_int(4), true, false,
         "Integer values cannot be compared on 'contains'"},
        {"comparator 0 false", V::of_int(4), 0, V::of_int(4), false, false, ""},
        {"comparator 7 false, inverted true", V::of_int(4), 7, V::of_int(4), true, true, ""},
        {"comparator -1 on bool inverted true", V::of_bool(true), -1, V::of_bool(true), true, true, ""},
        {"float <", V::of_real(2.5), 2, V::of_real(2.6), false, true, ""},
        {"float contains refused", V::of_real(2.5), 6, V::of_real(2.5), false, false,
         "Float values cannot be compared on 'contains'"},
        {"int against float limit", V::of_int(2), 2, V::of_real(2.5), false, true, ""},
        {"float against int limit", V::of_real(2.5), 3, V::of_int(2), false, true, ""},
        {"uid against int", V::of_uid(7), 1, V::of_int(7), false, true, ""},
        {"uid signed order", V::of_uid(-1), 2, V::of_uid(1), false, true, ""},
        {"uid contains refused", V::of_uid(7), 6, V::of_uid(7), false, false,
         "UID values cannot be compared on 'contains'"},
        {"string = bytewise", V::of_text("abc"), 1, V::of_text("abc"), false, true, ""},
        {"string < bytewise", V::of_text("ABC"), 2, V::of_text("abc"), false, true, ""},
        {"string contains", V::of_text("north gate"), 6, V::of_text("gate"), false, true, ""},
        {"string contains inverted", V::of_text("north gate"), 6, V::of_text("door"), true, true, ""},
        {"int array equal", V::of_ints({1, 2}), 1, V::of_ints({1, 2}), false, true, ""},
        {"int array equal order matters", V::of_ints({1, 2}), 1, V::of_ints({2, 1}), false, false, ""},
        {"int array contains", V::of_ints({1, 2}), 6, V::of_int(2), false, true, ""},
        {"int array less refused", V::of_ints({1, 2}), 2, V::of_int(2), true, false,
         "Integer array values can only be compared on 'contains' and 'equal'"},
        {"uid array contains", V::of_uids({10, 20}), 6, V::of_uid(20), false, true, ""},
        {"uid array contains missing", V::of_uids({10, 20}), 6, V::of_uid(30), false, false, ""},
        {"empty uid array contains", V::of_uids({}), 6, V::of_uid(30), true, true, ""},
        {"uid array greater refused", V::of_uids({10}), 3, V::of_uid(1), false, false,
         "UID array values can only be compared on 'contains' and 'equal'"},
        // Kinds that cannot stand side by side never hold, inverted or not.
        {"bool against int", V::of_bool(true), 1, V::of_int(1), true, false, "cannot be compared"},
        {"string against uid", V::of_text("12"), 1, V::of_uid(12), true, false, "cannot be compared"},
        {"int against string", V::of_int(12), 1, V::of_text("12"), true, false, "cannot be compared"},
    };
    LogCapture log;
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the capture so that a line from the previous row cannot satisfy or spoil this
        // one.
        log.take();
        EXPECT_EQ(scenario_compare(c.p, c.comparator, c.v, c.invert), c.expected);
        std::string lines;
        for (const std::string &line : log.take())
            lines += line + "\n";
        if (*c.logged == '\0')
            EXPECT_EQ(lines, "");
        else
            EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    }
}

// Builds a condition whose outcome is known in advance. The fetch in the table test returns the
// parameter's id as its value, so id 1 gives 1 = 1, true, and id 0 gives 0 = 1, false.
ScenarioCondition condition(bool holds, int next_logic) {
    ScenarioCondition c;
    c.parameter.type = 6;
    c.parameter.id = holds ? 1 : 0; // the fetch below answers the id
    c.comparator = 1;
    c.value = V::of_int(1);
    // Belongs to the link between this condition and the next: 1 is AND, 2 is OR, and another
    // value leaves the next one out of the result.
    c.next_logic = next_logic;
    return c;
}

// The last condition of a row has no successor, so its next_logic, 0 in these rows, has no effect.
struct LogicCase {
    const char *name;
    std::vector<ScenarioCondition> conditions;
    bool expected;
};

TEST(ScenarioLogic, StrictlyLeftToRight) {
    // The row "(true OR false) AND false" is the one that tells the orders apart: left to right
    // gives true AND false = false, while AND before OR would give true OR false = true. In the
    // skip rows the result so far is kept: false, 9, true stays false, where an OR would have made
    // it true.
    const LogicCase cases[] = {
        {"no conditions hold", {}, true},
        {"one true", {condition(true, 0)}, true},
        {"one false", {condition(false, 0)}, false},
        {"(true OR false) AND false", {condition(true, 2), condition(false, 1), condition(false, 0)}, false},
        {"(false OR true) AND true", {condition(false, 2), condition(true, 1), condition(true, 0)}, true},
        // Without precedence: false AND false OR true is (false AND false) OR true.
        {"false AND false OR true", {condition(false, 1), condition(false, 2), condition(true, 0)}, true},
        {"true AND true OR false", {condition(true, 1), condition(true, 2), condition(false, 0)}, true},
        {"true AND false AND true", {condition(true, 1), condition(false, 1), condition(true, 0)}, false},
        // Any other logic value skips its successor.
        {"true, skip false", {condition(true, 0), condition(false, 0)}, true},
        {"false, skip true", {condition(false, 9), condition(true, 0)}, false},
        {"false OR skipped OR true", {condition(false, 2), condition(true, 3), condition(false, 0)}, true},
    };
    for (const LogicCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at zero for each row and is compared with the number of conditions, so stopping
        // early or leaving out a skipped condition's fetch would show.
        int fetched = 0;
        const bool result = scenario_conditions_hold(c.conditions, [&](const ScenarioParameter &p, ScenarioValue &v) {
            ++fetched;
            v = V::of_int(static_cast<int32_t>(p.id));
            return true;
        });
        EXPECT_EQ(result, c.expected);
        // Every parameter is fetched, even where it cannot change the result.
        EXPECT_EQ(fetched, static_cast<int>(c.conditions.size()));
    }
}

TEST(ScenarioLogic, AFailedFetchFailsTheRule) {
    LogCapture log;
    // The first condition is true and joined by OR, so the rule would hold whatever the second one
    // gave. The failed fetch still makes the whole rule false.
    std::vector<ScenarioCondition> conditions{condition(true, 2), condition(true, 0)};
    int fetched = 0;
    EXPECT_FALSE(scenario_conditions_hold(conditions, [&](const ScenarioParameter &, ScenarioValue &v) {
        // The value is filled in on the failing call too, so the result shows that the return
        // value decides and not what was left in v.
        v = V::of_int(1);
        // True on the first call and false on the second.
        return ++fetched == 1;
    }));
    bool logged = false;
    for (const std::string &line : log.take())
        logged = logged || line.find("Could not retrieve value of condition parameter") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Reads JSON text into a value and writes it back as "kind text", so one string checks both the
// kind chosen and the output. The kinds are 1 bool, 2 integer, 3 float, 4 text, 5 UID, 6 integer
// array and 7 UID array.
std::string round_trip(const char *json) {
    // json-c parses "null" to a null pointer, so the "null" row hands scenario_value_from_json a
    // null object, which it must refuse. The JsonPtr releases the parsed object on each way out.
    tul::JsonPtr in(json_tokener_parse(json));
    ScenarioValue value;
    if (!scenario_value_from_json(in.get(), value))
        return "refused";
    tul::JsonPtr out(scenario_value_to_json(value));
    // The text belongs to the JSON object, so it is copied into the result before out releases it.
    // The plain format writes no spaces, which the expected strings rely on.
    return std::to_string(static_cast<int>(value.kind)) + " " + json_object_to_json_string_ext(out.get(), JSON_C_TO_STRING_PLAIN);
}

TEST(ScenarioValues, KindsFromJsonAndBack) {
    // A string of digits is read as a UID, but "0" stays text. An empty array counts as integers,
    // and an array of 18 keeps its first 16 entries. 4294967296 is 2 to the power 32, too large
    // for a 32-bit integer, and is refused rather than wrapped to 0. As a 32-bit float, 16777217.5
    // would come back as 16777218.
    const std::pair<const char *, const char *> cases[] = {
        {"true", "1 true"},
        {"-7", "2 -7"},
        {"2.5", "3 2.5"},
        // The text the operator sent: no drift through a 32-bit float, and
        // none through printing with 17 digits.
        {"0.1", "3 0.1"},
        {"16777217.5", "3 16777217.5"},
        {"\"12345\"", "5 \"12345\""},
        {"\"abc\"", "4 \"abc\""},
        {"\"0\"", "4 \"0\""},
        {"[]", "6 []"},
        {"[1,2]", "6 [1,2]"},
        {"[\"11\",\"12\"]", "7 [\"11\",\"12\"]"},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]",
         "6 [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]"},
        {"null", "refused"},
        {"{}", "refused"},
        {"4294967296", "refused"},
    };
    LogCapture log;
    for (const auto &[json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(round_trip(json), expected);
    }
    tul::JsonPtr object(json_tokener_parse("{}"));
    ScenarioValue value;
    // Drops the lines logged by the refused rows above, so the count of one below belongs to this
    // call alone.
    log.take();
    EXPECT_FALSE(scenario_value_from_json(object.get(), value));
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[ERROR][SCENARIO] Scenario condition value is of unknown type");
}

// Parses and writes the same rules three times, feeding each output into the next round, so that
// even a small rounding step would show up or add up.
TEST(ScenarioValues, AFloatSurvivesSaveAfterSave) {
    const char *rules = R"([{"conditions":[{"invert":false,"parameter":{"type":6,"id":"1","id2":"0","value":0.1},)"
                        R"("comparator":2,"next_logic":1,"value":0.3}],"commands":[]}])";
    std::string text = rules;
    for (int save = 0; save < 3; ++save) {
        std::vector<ScenarioRule> parsed;
        ASSERT_TRUE(scenario_rules_from_text(text, parsed));
        ASSERT_EQ(parsed.size(), 1u);
        // Exact equality is intended: the parser must give the same double as the literal 0.3, and
        // a detour through a 32-bit float would give about 0.30000001.
        EXPECT_EQ(parsed[0].conditions[0].value.real, 0.3);
        text = scenario_rules_text(parsed);
    }
    // The closing brace is part of the search, so 0.1 must end there: a text such as
    // 0.10000000000000001 would not match. This also ties the check to "value" being written last
    // in its object.
    EXPECT_NE(text.find("\"value\":0.1}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"value\":0.3}"), std::string::npos) << text;
}

} // namespace
