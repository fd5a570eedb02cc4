#pragma once

// The scenario routes served by this test process on a loopback port, over
// the real access database, and small helpers of the scenario tests.
#include "db_test_support.hpp"

#include <json-c/json.h>

#include <cstdint>
#include <string>

namespace scenario_test {

class ScenarioServerTest : public orvo_test::AccessDbTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The log lines of the layer since the last call, date cut off.
    std::string new_log();
    std::size_t log_seen_ = 0;
};

std::string text_of(json_object *object, const char *key);
json_object *member(json_object *object, const char *key);
// JSON text with double quotes written as single quotes in the source.
std::string q(std::string text);

// A condition and a command in request form.
std::string condition(int parameter_type, const std::string &id, const std::string &parameter_value, int comparator,
                      const std::string &value, int next_logic = 1, bool invert = false);
std::string command(int action, int int_param, const std::string &str_param, int io_action = 0,
                    int passage_action = 0);
std::string rule(const std::string &conditions, const std::string &commands);
std::string scenario_body(const std::string &name, int type, int source, const std::string &trigger_id,
                          const std::string &rules, const std::string &schedules = "[]");

} // namespace scenario_test
