// The scenario family over the real server and database: what is stored
// and answered, the parse refusals with their log lines, the manual run.
#include "family_client.h"
#include "scenario_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace scenario_test;

class ScenarioRest : public ScenarioServerTest {};

TEST_F(ScenarioRest, StoresAndAnswersWhatTheOperatorSent) {
    std::string rules;
    for (int i = 0; i < 20; ++i) {
        if (i > 0)
            rules += ",";
        rules += rule(condition(6, "11", "2.5", 2, "2.5") + "," + condition(8, "0", "\"12345\"", 1, "\"abc\"") + "," +
                          condition(10, "12", "[]", 6, "[1,2]"),
                      command(14, 0, "rule " + std::to_string(i)));
    }
    HttpAnswer created =
        http("POST", "/apiv1/scenario/create",
             scenario_body("night alarm", 1, 7, "77", rules, q("[{'id':'901'},{'id':'902'}]")).c_str());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = text_of(created.json.get(), "id");
    ASSERT_NE(id, "0");
    EXPECT_EQ(text_of(created.json.get(), "name"), "night alarm");
    json_object *trigger = member(created.json.get(), "trigger");
    EXPECT_EQ(text_of(trigger, "id"), "77");
    EXPECT_EQ(text_of(trigger, "source"), "7");
    EXPECT_EQ(json_object_array_length(member(created.json.get(), "schedules")), 2u);
    json_object *stored_rules = member(created.json.get(), "rules");
    ASSERT_EQ(json_object_array_length(stored_rules), 16u);

    // Kinds as the table gives them, written back as they came.
    json_object *first = json_object_array_get_idx(member(json_object_array_get_idx(stored_rules, 0), "conditions"), 0);
    EXPECT_STREQ(json_object_to_json_string_ext(first, JSON_C_TO_STRING_PLAIN),
                 q("{'invert':false,'parameter':{'type':6,'id':'11','id2':'0','value':2.5},'comparator':2,"
                   "'next_logic':1,'value':2.5}")
                     .c_str());
    json_object *second = json_object_array_get_idx(member(json_object_array_get_idx(stored_rules, 0), "conditions"), 1);
    EXPECT_EQ(text_of(member(second, "parameter"), "value"), "12345");
    EXPECT_TRUE(json_object_is_type(member(member(second, "parameter"), "value"), json_type_string));
    EXPECT_EQ(text_of(second, "value"), "abc");
    json_object *third = json_object_array_get_idx(member(json_object_array_get_idx(stored_rules, 0), "conditions"), 2);
    EXPECT_STREQ(json_object_to_json_string_ext(member(member(third, "parameter"), "value"), JSON_C_TO_STRING_PLAIN),
                 "[]");
    // A command without the message keys keeps e-mail, no destination.
    json_object *cmd = json_object_array_get_idx(member(json_object_array_get_idx(stored_rules, 15), "commands"), 0);
    EXPECT_STREQ(json_object_to_json_string_ext(cmd, JSON_C_TO_STRING_PLAIN),
                 q("{'action':14,'int_param':0,'str_param':'rule 15','io_connection_action':0,'passage_action':0,"
                   "'message_type':1,'message_destination':'','uid':'0','value':0}")
                     .c_str());

    // The row holds the compact rules text and the schedule links.
    EXPECT_EQ(number("SELECT COUNT(*) FROM scenario_schedule WHERE scenario = " + id), 2);
    const auto row = rows("SELECT rules FROM scenario WHERE id = " + id, 1);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].rfind(q("[{'conditions':[{'invert':false,'parameter':{'type':6,'id':'11','id2':'0','value':2.5}"),
                              0),
              0u);

    HttpAnswer one = http("GET", "/apiv1/scenario/" + id);
    EXPECT_STREQ(json_object_to_json_string(one.json.get()), json_object_to_json_string(created.json.get()));

    HttpAnswer updated = http("PUT", "/apiv1/scenario/update",
                              ("{\"id\":\"" + id + "\"," +
                               scenario_body("night alarm B", 1, 8, "78", rule("", command(14, 0, "x"))).substr(1))
                                  .c_str());
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(text_of(updated.json.get(), "name"), "night alarm B");
    EXPECT_EQ(json_object_array_length(member(updated.json.get(), "rules")), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM scenario_schedule WHERE scenario = " + id), 0);

    HttpAnswer found = http("POST", "/apiv1/scenario/search", R"({"searchstring":"alarm"})");
    ASSERT_EQ(found.status, 200);
    EXPECT_EQ(json_object_array_length(found.json.get()), 1u);
    HttpAnswer page = http("POST", "/apiv1/scenario/page",
                           R"({"page_number":1,"items_per_page":5,"searchstring":"","sort_rules":[{"column":"name","sort_order":1}]})");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(text_of(page.json.get(), "page_count"), "1");

    HttpAnswer removed = http("DELETE", "/apiv1/scenario/delete", ("{\"id\":\"" + id + "\"}").c_str());
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(number("SELECT COUNT(*) FROM scenario"), 0);
}

TEST_F(ScenarioRest, NineSchedulesKeepEight) {
    std::string schedules = "[";
    for (int i = 1; i <= 9; ++i)
        schedules += std::string(i > 1 ? "," : "") + "{\"id\":\"" + std::to_string(900 + i) + "\"}";
    schedules += "]";
    HttpAnswer created =
        http("POST", "/apiv1/scenario/create", scenario_body("weekly", 3, 0, "0", "", schedules).c_str());
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(json_object_array_length(member(created.json.get(), "schedules")), 8u);
    const std::string log = new_log();
    EXPECT_NE(log.find("[WARN ][SCENARIO] Maximum scenario schedule count 8 is reached\n"), std::string::npos) << log;
}

struct Refusal {
    const char *what;
    std::string body;
    std::string log; // the lines in order
};

TEST_F(ScenarioRest, RefusedBodiesAnswer20AndLogWhy) {
    const std::string good_condition = condition(6, "1", "0", 1, "0");
    const std::string good_command = command(14, 0, "m");
    const Refusal cases[] = {
        {"no name", q("{'type':1,'trigger':{'id':'0','source':7},'schedules':[],'rules':[]}"),
         "[ERROR][SCENARIO] Missing parameter in scenario object\n"},
        {"no trigger source", q("{'name':'a','type':1,'trigger':{'id':'0'},'schedules':[],'rules':[]}"),
         "[ERROR][SCENARIO] Missing parameter in scenario object\n"},
        {"no rules", q("{'name':'a','type':1,'trigger':{'id':'0','source':7},'schedules':[]}"),
         "[ERROR][SCENARIO] Missing parameter in scenario object\n"},
        {"schedule without id", scenario_body("a", 3, 0, "0", "", q("[{'name':'x'}]")),
         "[ERROR][SCENARIO] Missing param in scenario schedule\n"},
        {"rule without commands", scenario_body("a", 1, 7, "0", q("{'conditions':[]}")),
         "[ERROR][SCENARIO] Missing parameter in scenario rule\n"},
        {"second condition without next_logic",
         scenario_body("a", 1, 7, "0",
                       rule(good_condition + "," +
                                q("{'invert':false,'parameter':{'type':6,'id':'1','id2':'0','value':0},"
                                  "'comparator':1,'value':0}"),
                            good_command)),
         "[ERROR][SCENARIO] Missing parameter in scenario rule condition object\n"
         "[ERROR][SCENARIO] Rule condition 2 is invalid\n"},
        {"condition without parameter value",
         scenario_body("a", 1, 7, "0",
                       rule(q("{'invert':false,'parameter':{'type':6,'id':'1','id2':'0'},'comparator':1,"
                              "'next_logic':1,'value':0}"),
                            good_command)),
         "[ERROR][SCENARIO] Missing parameter in scenario rule condition object\n"
         "[ERROR][SCENARIO] Rule condition 1 is invalid\n"},
        {"null value", scenario_body("a", 1, 7, "0", rule(condition(6, "1", "0", 1, "null"), good_command)),
         "[ERROR][SCENARIO] Scenario condition value is of unknown type\n"
         "[ERROR][SCENARIO] Rule condition 1 is invalid\n"},
        {"object value", scenario_body("a", 1, 7, "0", rule(condition(6, "1", "{}", 1, "0"), good_command)),
         "[ERROR][SCENARIO] Scenario condition value is of unknown type\n"
         "[ERROR][SCENARIO] Rule condition 1 is invalid\n"},
        {"third command without passage_action",
         scenario_body("a", 1, 7, "0",
                       rule(good_condition, good_command + "," + good_command + "," +
                                                q("{'action':1,'int_param':0,'str_param':'5',"
                                                  "'io_connection_action':0}"))),
         "[ERROR][SCENARIO] Missing parameter in scenario rule command object\n"
         "[ERROR][SCENARIO] Rule command 3 is invalid\n"},
        {"str_param a number", scenario_body("a", 1, 7, "0", rule("", q("{'action':1,'int_param':0,'str_param':5,"
                                                                       "'io_connection_action':0,'passage_action':1}"))),
         "[ERROR][SCENARIO] Missing parameter in scenario rule command object\n"
         "[ERROR][SCENARIO] Rule command 1 is invalid\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        new_log();
        HttpAnswer answer = http("POST", "/apiv1/scenario/create", c.body.c_str());
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(text_of(answer.json.get(), "err"), "20");
        const std::string log = new_log();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM scenario"), 0);

    new_log();
    HttpAnswer no_id = http("PUT", "/apiv1/scenario/update", scenario_body("a", 1, 7, "0", "").c_str());
    EXPECT_EQ(text_of(no_id.json.get(), "err"), "20");
}

TEST_F(ScenarioRest, ManualRunAnswersTheRunsResult) {
    HttpAnswer event = http("POST", "/apiv1/scenario/create",
                            scenario_body("log it", 1, 7, "5", rule("", command(11, 0, "0"))).c_str());
    ASSERT_EQ(event.status, 200) << event.body;
    // A veto scenario answers its one rule: population 0 of an unknown zone
    // equals 0.
    HttpAnswer veto = http("POST", "/apiv1/scenario/create",
                           scenario_body("veto", 2, 2, "5", rule(condition(6, "1", "0", 1, "0"), "")).c_str());
    ASSERT_EQ(veto.status, 200) << veto.body;
    HttpAnswer two_rules = http("POST", "/apiv1/scenario/create",
                                scenario_body("veto 2", 2, 2, "5", rule("", "") + "," + rule("", "")).c_str());
    ASSERT_EQ(two_rules.status, 200) << two_rules.body;

    const struct {
        const char *what;
        std::string body;
        int status;
        const char *result;
        const char *log;
    } cases[] = {
        {"event scenario starts", "{\"id\":\"" + text_of(event.json.get(), "id") + "\"}", 200, "true",
         "[INFO ][SCENARIO] Scenario 'log it' was triggered\n"},
        {"veto scenario holds", "{\"id\":\"" + text_of(veto.json.get(), "id") + "\"}", 200, "true",
         "[INFO ][SCENARIO] Scenario 'veto' was triggered\n"},
        {"veto with two rules", "{\"id\":\"" + text_of(two_rules.json.get(), "id") + "\"}", 200, "false",
         "[ERROR][SCENARIO] Veto scenario must contain exactly 1 rule but contains 2 rules \n"},
        {"id 0", "{\"id\":\"0\"}", 200, "false", ""},
        {"unknown id", "{\"id\":\"4242\"}", 200, "false", "[ERROR][SCENARIO] Could not find scenario with UID '4242'\n"},
        {"no id", "{}", 400, "", "[ERROR][SCENARIO] Missing id parameter\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        new_log();
        HttpAnswer answer = http("POST", "/apiv1/scenario/run", c.body.c_str());
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(text_of(answer.json.get(), "result"), c.result);
        EXPECT_NE(new_log().find(c.log), std::string::npos);
    }
}

} // namespace
