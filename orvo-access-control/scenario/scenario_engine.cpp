// Scenario runs: veto answers on the caller's thread, the others on
// counted run threads, bounded in depth and number, stopped at shutdown.
#include "scenario_engine.h"

#include "scenario.h"
#include "scenario_db.h"
#include "scenario_eval.h"

#include "db/passage_db.h"

#include <libtul/log.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr const char *kTag = "SCENARIO";

// Never freed: a run thread that outlives the stop deadline still finds it.
struct Engine {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    bool stopping = false;
    scenario_hooks hooks{};
};

Engine &engine() {
    static Engine *instance = new Engine;
    return *instance;
}

bool stopping() {
    std::lock_guard lock(engine().mutex);
    return engine().stopping;
}

bool own_wait(int ms) {
    Engine &e = engine();
    std::unique_lock lock(e.mutex);
    return !e.changed.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return e.stopping; });
}

// False, logged, once the daemon is stopping.
bool go_on(const ScenarioRecord &scenario) {
    if (!stopping())
        return true;
    tul_log_info(kTag, "Scenario '%s' stopped: the daemon is stopping\n", scenario.name.c_str());
    return false;
}

void run_rules(const ScenarioRecord &scenario, ScenarioStack &stack) {
    for (const ScenarioRule &rule : scenario.rules) {
        if (!go_on(scenario))
            return;
        const bool hold = scenario_conditions_hold(rule.conditions, [&](const ScenarioParameter &p, ScenarioValue &v) {
            return scenario_engine_fetch(stack, p, v);
        });
        if (!hold)
            continue;
        for (const ScenarioCommand &command : rule.commands) {
            if (!go_on(scenario))
                return;
            scenario_engine_command(stack, command);
        }
    }
}

struct Run {
    ScenarioRecord scenario;
    ScenarioStack stack;
};

void run_thread(std::unique_ptr<Run> run) {
    try {
        run_rules(run->scenario, run->stack);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to run scenario '%s'\n", run->scenario.name.c_str());
    }
    // Also after a run cut short: its commands did go out to the modules.
    scenario_engine_commit(run->stack);
    run.reset();
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    --e.active;
    e.changed.notify_all();
}

// Reserves a place for a run thread; false (logged) when a bound refuses.
bool reserve(const ScenarioRecord &scenario, int depth) {
    if (depth > kScenarioMaxDepth) {
        tul_log_warning(kTag, "Scenario '%s' not run: it was started by a chain of %d scenarios, at most %d\n",
                        scenario.name.c_str(), depth, kScenarioMaxDepth);
        return false;
    }
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    if (e.stopping) {
        tul_log_warning(kTag, "Scenario '%s' not run: the daemon is stopping\n", scenario.name.c_str());
        return false;
    }
    if (e.active >= kScenarioMaxRuns) {
        tul_log_warning(kTag, "Scenario '%s' not run: %d scenario runs are going, at most %d\n",
                        scenario.name.c_str(), e.active, kScenarioMaxRuns);
        return false;
    }
    ++e.active;
    return true;
}

void release() {
    Engine &e = engine();
    std::lock_guard lock(e.mutex);
    --e.active;
    e.changed.notify_all();
}

} // namespace

scenario_hooks scenario_current_hooks() {
    std::lock_guard lock(engine().mutex);
    return engine().hooks;
}

void scenario_set_hooks(const scenario_hooks &hooks) {
    std::lock_guard lock(engine().mutex);
    engine().hooks = hooks;
}

PassageRecord *scenario_engine_passage(ScenarioStack &stack, std::int64_t id) {
    const auto cached = stack.passages.find(id);
    if (cached != stack.passages.end())
        return &cached->second;
    PassageRecord passage;
    if (!db_passage_get(id, passage)) {
        tul_log_error(kTag, "Could not retrieve passage info from database\n");
        return nullptr;
    }
    if (passage.id != id || id == 0) {
        tul_log_error(kTag, "There is no passage with id %lli\n", static_cast<long long>(id));
        return nullptr;
    }
    return &stack.passages.emplace(id, std::move(passage)).first->second;
}

bool scenario_engine_commit(ScenarioStack &stack) {
    if (!stack.passage_writes || stack.passage_writes->size() == 0)
        return true;
    const std::shared_ptr<DbTransaction> writes = std::move(stack.passage_writes);
    if (writes->run())
        return true;
    tul_log_error(kTag, "Could not store the %u passage changes of a scenario run\n",
                  static_cast<unsigned>(writes->size()));
    // The records no longer tell what is stored.
    stack.passages.clear();
    return false;
}

bool scenario_engine_wait(int ms) {
    const scenario_hooks hooks = scenario_current_hooks();
    return hooks.wait != nullptr ? hooks.wait(ms) : own_wait(ms);
}

bool scenario_engine_run(const ScenarioRecord &scenario, ScenarioStack stack) {
    tul_log_info(kTag, "Scenario '%s' was triggered\n", scenario.name.c_str());
    if (scenario.type == SCENARIO_TYPE_VETO) {
        if (scenario.rules.size() != 1) {
            tul_log_error(kTag, "Veto scenario must contain exactly 1 rule but contains %d rules \n",
                          static_cast<int>(scenario.rules.size()));
            return false;
        }
        return scenario_conditions_hold(scenario.rules.front().conditions,
                                        [&](const ScenarioParameter &p, ScenarioValue &v) {
                                            return scenario_engine_fetch(stack, p, v);
                                        });
    }
    if (!reserve(scenario, stack.depth))
        return false;
    try {
        auto run = std::make_unique<Run>(Run{scenario, std::move(stack)});
        std::thread(run_thread, std::move(run)).detach();
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to run scenario '%s'\n", scenario.name.c_str());
        release();
        return false;
    } catch (const std::system_error &) {
        tul_log_error(kTag, "Could not start a thread for scenario '%s'\n", scenario.name.c_str());
        release();
        return false;
    }
    return true;
}

bool scenario_engine_fire(int type, int source, std::int64_t trigger_id, const ScenarioStack &stack) {
    std::vector<ScenarioRecord> scenarios;
    if (!db_scenario_list_by_trigger(type, source, trigger_id, scenarios)) {
        tul_log_error(kTag, "Could not lookup the scenarios of trigger source %d\n", source);
        return false;
    }
    for (const ScenarioRecord &scenario : scenarios)
        scenario_engine_run(scenario, stack);
    return true;
}

bool scenario_engine_veto(int source, std::int64_t trigger_id, const ScenarioStack &stack,
                          const char *lookup_failure) {
    std::vector<ScenarioRecord> scenarios;
    if (!db_scenario_list_by_trigger(SCENARIO_TYPE_VETO, source, trigger_id, scenarios)) {
        tul_log_error(kTag, "%s", lookup_failure);
        return false;
    }
    bool allowed = true;
    for (const ScenarioRecord &scenario : scenarios) {
        const bool vetoes = scenario_engine_run(scenario, stack);
        tul_log_debug(kTag, "Veto scenario '%s' returned %s\n", scenario.name.c_str(), vetoes ? "true" : "false");
        if (vetoes)
            allowed = false;
    }
    return allowed;
}

bool scenario_engine_run_id(std::int64_t id, int depth) {
    if (id == 0)
        return false;
    ScenarioRecord scenario;
    if (!db_scenario_get(id, scenario)) {
        tul_log_error(kTag, "Could not fetch scenario from database\n");
        return false;
    }
    if (scenario.id != id) {
        tul_log_error(kTag, "Could not find scenario with UID '%lli'\n", static_cast<long long>(id));
        return false;
    }
    ScenarioStack stack;
    stack.depth = depth;
    return scenario_engine_run(scenario, std::move(stack));
}

bool scenario_run_manual(int64_t scenario) {
    try {
        return scenario_engine_run_id(scenario, 0);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to manually run scenario.\n");
        return false;
    }
}

int scenario_active_runs() {
    std::lock_guard lock(engine().mutex);
    return engine().active;
}

bool scenario_engine_stop(int deadline_ms) {
    Engine &e = engine();
    std::unique_lock lock(e.mutex);
    e.stopping = true;
    e.changed.notify_all();
    if (e.changed.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return e.active == 0; }))
        return true;
    tul_log_warning(kTag, "%d scenario runs still going at shutdown\n", e.active);
    return false;
}

void scenario_engine_restart() {
    std::lock_guard lock(engine().mutex);
    engine().stopping = false;
}
