// What the other parts ask of the scenario engine: each trigger with the
// stack its starter gives it.
#include "scenario.h"

#include "scenario_db.h"
#include "scenario_engine.h"

#include "db/io_connection_db.h"
#include "db/records.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kTag = "SCENARIO";

ScenarioStack with_groups(const int64_t *groups, int group_count) {
    ScenarioStack stack;
    for (int i = 0; groups != nullptr && i < group_count; ++i)
        stack.groups.push_back(groups[i]);
    return stack;
}

ScenarioStack with_reader(int64_t reader) {
    ScenarioStack stack;
    try {
        stack.readers.push_back(reader);
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to push reader (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
    }
    return stack;
}

void fire(int source, int64_t trigger_id, const ScenarioStack &stack = {}) {
    scenario_engine_fire(SCENARIO_TYPE_EVENT, source, trigger_id, stack);
}

// The decision's groups each fire the group trigger once.
void fire_groups(int source, const int64_t *groups, int group_count) {
    for (int i = 0; groups != nullptr && i < group_count; ++i)
        fire(source, groups[i]);
}

// Nothing a caller does with a scenario may end in an exception.
template <typename Body> void guarded(Body body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to run scenarios (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
    } catch (...) {
        tul_log_error(kTag, "Could not run scenarios\n");
    }
}

template <typename Body> bool guarded_veto(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory to run veto scenarios (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
    } catch (...) {
        tul_log_error(kTag, "Could not run veto scenarios\n");
    }
    return false;
}

} // namespace

void scenario_run_triggered(int trigger_source, int64_t trigger_id) {
    guarded([&] { fire(trigger_source, trigger_id); });
}

void scenario_run_io_triggered(const char *module_id, int input, bool state) {
    guarded([&] {
        IoConnectionRecord connection;
        if (!db_io_connection_find(module_id != nullptr ? module_id : "", 2, input, connection)) {
            tul_log_debug(kTag, "Error looking up the the I/O connection\n");
            return;
        }
        if (connection.id == 0)
            return;
        fire(SCENARIO_TRIGGER_INPUT_CHANGED, connection.id);
        fire(state ? SCENARIO_TRIGGER_INPUT_ON : SCENARIO_TRIGGER_INPUT_OFF, connection.id);
    });
}

bool scenario_veto_allows(const ReaderRecord &reader, bool pin, const UserRecord &, const int64_t *groups,
                          int group_count) {
    return guarded_veto([&] {
        return pin ? scenario_engine_veto(SCENARIO_TRIGGER_PIN_VETO, reader.id, with_groups(groups, group_count),
                                          "Could not lookup pin veto scenarios\n")
                   : scenario_engine_veto(SCENARIO_TRIGGER_BADGE_VETO, reader.id, with_groups(groups, group_count),
                                          "Could not lookup badge veto scenarios\n");
    });
}

void scenario_run_unknown_pin(const ReaderRecord &reader, const char *) {
    guarded([&] { fire(SCENARIO_TRIGGER_UNKNOWN_PIN, reader.id, with_reader(reader.id)); });
}

void scenario_run_unknown_code(const ReaderRecord &reader, const char *) {
    guarded([&] { fire(SCENARIO_TRIGGER_UNKNOWN_CODE, reader.id, with_reader(reader.id)); });
}

void scenario_run_unknown_barcode(const ReaderRecord &reader, const char *) {
    guarded([&] { fire(SCENARIO_TRIGGER_UNKNOWN_BARCODE, reader.id, with_reader(reader.id)); });
}

void scenario_run_access_denied(const ReaderRecord &, const UserRecord &user, const int64_t *groups,
                                int group_count) {
    guarded([&] {
        fire(SCENARIO_TRIGGER_USER_DENIED, user.id);
        fire_groups(SCENARIO_TRIGGER_GROUP_DENIED, groups, group_count);
        fire(SCENARIO_TRIGGER_ANYONE_DENIED, 0);
    });
}

void scenario_run_access_granted(const ReaderRecord &, const UserRecord &user, const int64_t *groups,
                                 int group_count) {
    guarded([&] {
        fire(SCENARIO_TRIGGER_USER_GRANTED, user.id);
        fire_groups(SCENARIO_TRIGGER_GROUP_GRANTED, groups, group_count);
    });
}

void scenario_run_zone_population(int64_t zone, int64_t old_population, int64_t new_population) {
    if (old_population == new_population)
        return;
    guarded([&] { fire(SCENARIO_TRIGGER_ZONE_POPULATION, zone); });
}

bool scenario_reader_vetoes(int64_t reader, const char *) {
    return !guarded_veto([&] {
        return scenario_engine_veto(SCENARIO_TRIGGER_READER_VETO, reader, ScenarioStack{},
                                    "Could not lookup reader read scenarios\n");
    });
}

bool scenario_print_allowed(int64_t printer) {
    return guarded_veto([&] {
        return scenario_engine_veto(SCENARIO_TRIGGER_PRINT_VETO, printer, ScenarioStack{},
                                    "Could not lookup printer print scenarios\n");
    });
}

void scenario_run_printer_event(int trigger_source, int64_t printer) {
    guarded([&] { fire(trigger_source, printer); });
}

void scenario_run_ticket_scanned(int64_t reader, const char *ticket) {
    guarded([&] {
        ScenarioStack stack = with_reader(reader);
        try {
            stack.tickets.emplace_back(ticket != nullptr ? ticket : "");
        } catch (const std::bad_alloc &) {
            tul_log_error(kTag, "No memory to push ticket (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        }
        fire(SCENARIO_TRIGGER_TICKET_SCANNED, reader, stack);
    });
}

void scenario_schedule_changed(const char *schedule_id, bool) {
    guarded([&] {
        const scenario_hooks hooks = scenario_current_hooks();
        const std::string local = hooks.local_module_id != nullptr ? hooks.local_module_id() : std::string();
        std::string first;
        if (local.empty() || hooks.first_online_module == nullptr ||
            !hooks.first_online_module(local.c_str(), &first) || first.size() != 16) {
            tul_log_error(kTag, "Could not get the first online module\n");
            return;
        }
        if (first != local) {
            tul_log_debug(kTag, "Not running schedule triggered scenario as module '%s' will run it\n", first.c_str());
            return;
        }
        // The schedule library names schedules by their unsigned decimal id.
        const int64_t schedule = static_cast<int64_t>(std::strtoull(schedule_id, nullptr, 10));
        std::vector<ScenarioRecord> scenarios;
        if (!db_scenario_list_by_schedule(SCENARIO_TYPE_SCHEDULE, schedule, scenarios)) {
            tul_log_error(kTag, "Could not lookup the scenarios of schedule %s\n", schedule_id);
            return;
        }
        for (const ScenarioRecord &scenario : scenarios)
            scenario_engine_run(scenario, ScenarioStack{});
    });
}
