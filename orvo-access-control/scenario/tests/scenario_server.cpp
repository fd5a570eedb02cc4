// The scenario routes served by the test process on a loopback port.
#include "scenario_server.h"

#include "family_client.h"
#include "scenario.h"
#include "scenario_api.h"

#include <libtul/serv.h>

#include <algorithm>
#include <fstream>
#include <sstream>

uint16_t family_server_port() {
    static const uint16_t port = [] {
        scenario_register_rest_routes();
        scenario_register_ws_routes();
        return tul_serv_start(0, true) ? tul_serv_port() : uint16_t{0};
    }();
    return port;
}

namespace scenario_test {

void ScenarioServerTest::SetUp() {
    AccessDbTest::SetUp();
    if (HasFatalFailure())
        return;
    ASSERT_NE(family_server_port(), 0);
    scenario_engine_restart();
    log_seen_ = 0;
    new_log();
}

void ScenarioServerTest::TearDown() {
    // No run of this test may reach into the next one.
    EXPECT_TRUE(scenario_engine_stop(5000));
    scenario_engine_restart();
    scenario_set_hooks({});
    AccessDbTest::TearDown();
}

std::string ScenarioServerTest::new_log() {
    const std::string all = log_text();
    std::istringstream in(all.substr(std::min(log_seen_, all.size())));
    log_seen_ = all.size();
    std::string out, line;
    while (std::getline(in, line))
        out += (line.size() > 21 && line[0] == '[' ? line.substr(21) : line) + "\n";
    return out;
}

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

std::string text_of(json_object *object, const char *key) {
    json_object *value = member(object, key);
    return value != nullptr ? json_object_get_string(value) : "";
}

std::string q(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '"');
    return text;
}

std::string condition(int parameter_type, const std::string &id, const std::string &parameter_value, int comparator,
                      const std::string &value, int next_logic, bool invert) {
    return q("{'invert':") + (invert ? "true" : "false") + q(",'parameter':{'type':") +
           std::to_string(parameter_type) + q(",'id':'" + id + "','id2':'0','value':") + parameter_value +
           q("},'comparator':") + std::to_string(comparator) + q(",'next_logic':") + std::to_string(next_logic) +
           q(",'value':") + value + "}";
}

std::string command(int action, int int_param, const std::string &str_param, int io_action, int passage_action) {
    return q("{'action':" + std::to_string(action) + ",'int_param':" + std::to_string(int_param) + ",'str_param':'" +
             str_param + "','io_connection_action':" + std::to_string(io_action) +
             ",'passage_action':" + std::to_string(passage_action) + "}");
}

std::string rule(const std::string &conditions, const std::string &commands) {
    return q("{'conditions':[") + conditions + q("],'commands':[") + commands + "]}";
}

std::string scenario_body(const std::string &name, int type, int source, const std::string &trigger_id,
                          const std::string &rules, const std::string &schedules) {
    return q("{'name':'" + name + "','type':" + std::to_string(type) + ",'trigger':{'id':'" + trigger_id +
             "','source':" + std::to_string(source) + "},'schedules':") +
           schedules + q(",'rules':[") + rules + "]}";
}

} // namespace scenario_test
