#pragma once

// The engine behind the hooks of scenario.h: finding the scenarios of a
// trigger, running them with the stack of what the trigger knew, and the
// bounded set of run threads.
#include "scenario_model.h"

#include "db/records.h"
#include "db/statement.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a run knows of its trigger, and its caches. One per run.
struct ScenarioStack {
    std::vector<std::int64_t> groups;
    std::vector<std::string> tickets;
    std::vector<std::int64_t> readers;
    // How many scenarios started scenarios to reach this run.
    int depth = 0;
    std::map<std::int64_t, bool> schedule_states;
    // The passages the run's commands acted on, as they left them, and the
    // transaction their stored changes wait in (made by the first one).
    std::map<std::int64_t, PassageRecord> passages;
    std::shared_ptr<DbTransaction> passage_writes;
};

// The run's copy of a passage: read once (null, logged, when it cannot be),
// then as the run's commands left it.
PassageRecord *scenario_engine_passage(ScenarioStack &stack, std::int64_t id);

// Stores what the run's passage commands collected so far, in one
// transaction; false (logged) when it cannot be stored.
bool scenario_engine_commit(ScenarioStack &stack);

// Runs one scenario: a veto scenario answers on this thread (true: it
// vetoes); any other starts a run thread and answers whether it started.
bool scenario_engine_run(const ScenarioRecord &scenario, ScenarioStack stack);

// Every scenario of the type with this trigger; false when they cannot be
// looked up (logged).
bool scenario_engine_fire(int type, int source, std::int64_t trigger_id, const ScenarioStack &stack);

// The veto scenarios of the trigger: true when processing may go on. A
// failed lookup logs lookup_failure and vetoes.
bool scenario_engine_veto(int source, std::int64_t trigger_id, const ScenarioStack &stack,
                          const char *lookup_failure);

// The value of a condition's parameter within a run.
bool scenario_engine_fetch(ScenarioStack &stack, const ScenarioParameter &parameter, ScenarioValue &value);

// One command of a run.
void scenario_engine_command(ScenarioStack &stack, const ScenarioCommand &command);

// A scenario by id, run at the given depth.
bool scenario_engine_run_id(std::int64_t id, int depth);

struct scenario_hooks;
// The hooks as the wiring set them.
scenario_hooks scenario_current_hooks();
// A wait command: false when the run is to stop.
bool scenario_engine_wait(int ms);
