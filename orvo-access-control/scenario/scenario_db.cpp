// The scenario table: the rules as their JSON text, the schedules in
// scenario_schedule.
#include "scenario_db.h"

#include "db/entity_common.h"
#include "db/records.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

bool parse_scenario(mdbp_row *row, ScenarioRecord &scenario) {
    scenario.id = mdbp_sql_column_uid(row, 0);
    scenario.name = db_column_text(row, 1, kDbNameMax);
    scenario.type = mdbp_sql_column_int(row, 2);
    scenario.trigger_source = mdbp_sql_column_int(row, 3);
    scenario.trigger_id = mdbp_sql_column_uid(row, 4);
    // A row whose rules do not read is still listed, with no rules to run.
    scenario_rules_from_text(db_column_text(row, 5, 1u << 20), scenario.rules);
    return true;
}

const DbQueryParts kParts{
    {{"scenario.id"},
     {"scenario.name"},
     {"scenario.type"},
     {"scenario.trigger_source"},
     {"scenario.trigger_id"},
     {"scenario.rules"}},
    "FROM scenario",
    "",
    "SELECT COUNT(DISTINCT scenario.id)",
    "scenario.name",
};

const DbEntity<ScenarioRecord> kScenario{kParts, "FROM scenario", "scenario.id", "SELECT COUNT(*) FROM scenario",
                                         parse_scenario};

constexpr const char *kDelete[] = {
    "DELETE FROM scenario WHERE id = ?",
    "DELETE FROM scenario_schedule WHERE scenario = ?",
};

bool load_schedules(ScenarioRecord &scenario) {
    if (scenario.id == 0)
        return true;
    DbStatement schedules("SELECT scenario_schedule.schedule, schedule.name FROM scenario_schedule "
                          "LEFT JOIN schedule ON schedule.id = scenario_schedule.schedule "
                          "WHERE scenario_schedule.scenario = ?");
    schedules.bind_uid(1, scenario.id);
    return schedules.read([&](mdbp_row *row) {
        try {
            scenario.schedules.push_back({mdbp_sql_column_uid(row, 0), db_column_text(row, 1, kDbNameMax)});
        } catch (const std::bad_alloc &) {
            tul_log_error("DB", "No memory for scenario schedule (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
            return false;
        }
        return true;
    });
}

template <typename Read> bool read_with_schedules(Read &&read, const DbSink<ScenarioRecord> &sink) {
    std::vector<ScenarioRecord> scenarios;
    if (!read(db_collect(scenarios)))
        return false;
    for (ScenarioRecord &scenario : scenarios)
        if (!load_schedules(scenario) || !sink(scenario))
            return false;
    return true;
}

void add_schedules(DbTransaction &transaction, const ScenarioRecord &scenario) {
    for (const ScenarioSchedule &schedule : scenario.schedules)
        transaction.add("INSERT OR IGNORE INTO scenario_schedule (scenario, schedule) VALUES (?,?)")
            .bind_uid(1, scenario.id)
            .bind_uid(2, schedule.id);
}

bool list_where(const char *where, const DbBindFn &bind, std::vector<ScenarioRecord> &scenarios) {
    scenarios.clear();
    return read_with_schedules(
        [&](const DbSink<ScenarioRecord> &into) { return db_entity_list(kScenario, where, bind, into); },
        db_collect(scenarios));
}

} // namespace

bool db_scenario_create(ScenarioRecord &scenario) {
    scenario.id = mdbp_uid_generate();
    DbTransaction transaction;
    transaction.add("INSERT INTO scenario (id, name, type, trigger_source, trigger_id, rules) VALUES (?,?,?,?,?,?)")
        .bind_uid(1, scenario.id)
        .bind_text(2, scenario.name)
        .bind_int(3, scenario.type)
        .bind_int(4, scenario.trigger_source)
        .bind_uid(5, scenario.trigger_id)
        .bind_text(6, scenario_rules_text(scenario.rules));
    add_schedules(transaction, scenario);
    return transaction.run();
}

bool db_scenario_update(const ScenarioRecord &scenario) {
    DbTransaction transaction;
    transaction
        .add("UPDATE scenario SET name = ?, type = ?, trigger_source = ?, trigger_id = ?, rules = ? WHERE id = ?")
        .bind_text(1, scenario.name)
        .bind_int(2, scenario.type)
        .bind_int(3, scenario.trigger_source)
        .bind_uid(4, scenario.trigger_id)
        .bind_text(5, scenario_rules_text(scenario.rules))
        .bind_uid(6, scenario.id);
    transaction.add(kDelete[1]).bind_uid(1, scenario.id);
    add_schedules(transaction, scenario);
    return transaction.run();
}

bool db_scenario_delete_list(const std::vector<std::int64_t> &ids) {
    return db_run_for_ids({std::begin(kDelete), std::end(kDelete)}, ids);
}

bool db_scenario_delete(std::int64_t id) { return db_scenario_delete_list({id}); }

bool db_scenario_get(std::int64_t id, ScenarioRecord &scenario) {
    return db_entity_get(kScenario, id, scenario) && load_schedules(scenario);
}

bool db_scenario_get_all(const DbSink<ScenarioRecord> &sink) {
    return read_with_schedules([](const DbSink<ScenarioRecord> &into) { return db_entity_get_all(kScenario, into); },
                               sink);
}

bool db_scenario_count(std::int64_t &count) { return db_count(kScenario.count_sql, count); }

bool db_scenario_search(const std::string &searchstring, const DbSink<ScenarioRecord> &sink) {
    return read_with_schedules(
        [&](const DbSink<ScenarioRecord> &into) { return db_entity_search(kScenario, searchstring, into); }, sink);
}

DbPage db_scenario_page(const PageRequest &request, const DbSink<ScenarioRecord> &sink, std::int64_t &page_count) {
    DbPage result = DbPage::ok;
    bool read = read_with_schedules(
        [&](const DbSink<ScenarioRecord> &into) {
            result = db_entity_page(kScenario, request, into, page_count);
            return result == DbPage::ok;
        },
        sink);
    if (result != DbPage::ok)
        return result;
    return read ? DbPage::ok : DbPage::failed;
}

bool db_scenario_list_by_trigger(std::int32_t type, std::int32_t source, std::int64_t trigger_id,
                                 std::vector<ScenarioRecord> &scenarios) {
    return list_where(
        "WHERE scenario.type = ? AND scenario.trigger_source = ? AND scenario.trigger_id = ?",
        [&](DbBinder &b) { b.bind_int(1, type).bind_int(2, source).bind_uid(3, trigger_id); }, scenarios);
}

bool db_scenario_list_by_schedule(std::int32_t type, std::int64_t schedule, std::vector<ScenarioRecord> &scenarios) {
    return list_where(
        "WHERE scenario.type = ? AND scenario.id IN (SELECT scenario FROM scenario_schedule WHERE schedule = ?)",
        [&](DbBinder &b) { b.bind_int(1, type).bind_uid(2, schedule); }, scenarios);
}
