// The values of condition parameters: passages, I/O, readers, zones,
// groups, schedules, tickets and counters as they are now.
#include "scenario.h"
#include "scenario_engine.h"

#include "db/counter_db.h"
#include "db/group_db.h"
#include "db/passage_db.h"
#include "db/reader_db.h"
#include "db/user_db.h"
#include "db/zone_db.h"

#include <libtul/log.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace {

// Looks up the present value of a condition's parameter, so that it can be compared with the
// condition's own value. scenario_engine_fetch switches on the parameter's type and asks the wired
// hooks, the database or the run's ScenarioStack. Schedule states and passages are remembered on
// the stack for the rest of the run, while the other sources are read anew at each fetch. A type
// always yields the same value kind, which settles the comparisons it allows. Some missing data
// gives a substitute value and true; false means that there is no value at all.
constexpr const char *kTag = "SCENARIO";
constexpr int kCodeTypePin = 2;

int64_t now_seconds() {
    // The system clock is needed because the result is set against a last_scan_time from the
    // database; a steady clock has no fixed epoch to compare with.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool missing_hook(const char *what) {
    tul_log_error(kTag, "No %s is connected to the scenarios\n", what);
    return false;
}

bool read_zone(int64_t id, ZoneRecord &zone) {
    if (!db_zone_get(id, zone)) {
        tul_log_error(kTag, "Could not get zone from the database\n");
        return false;
    }
    return true;
}

// The groups of the user of the reader's last code; fresh_seconds < 0: any age.
bool last_scan_groups(int64_t reader_id, int fresh_seconds, ScenarioValue &value) {
    // An unknown reader or an old scan answers with this empty list and not with a failure, so the
    // condition is still compared: 'contains' is false on it, and true when inverted.
    value = ScenarioValue::of_uids({});
    ReaderRecord reader;
    // A successful call is not enough: the record must carry the id asked for, and id 0 never
    // counts as a reader.
    if (!db_reader_get(reader_id, reader) || reader.id != reader_id || reader.id == 0) {
        tul_log_warning(kTag, "Reader with id %lli not found, returning empty last scanned group array\n",
                        static_cast<long long>(reader_id));
        return true;
    }
    const int64_t age = now_seconds() - reader.last_scan_time;
    // The limit itself is already too old: with fresh_seconds 2, ages 0 and 1 pass and 2 gives the
    // empty list.
    if (fresh_seconds >= 0 && age >= fresh_seconds) {
        tul_log_debug(kTag, "Returning empty group array as the last scan was %d seconds ago on reader %lli\n",
                      static_cast<int>(age), static_cast<long long>(reader_id));
        return true;
    }
    std::vector<GroupRecord> groups;
    // The type of the last code picks the lookup; a type other than PIN is looked up as a badge
    // code.
    if (reader.last_scan_type == kCodeTypePin) {
        if (!db_group_get_by_pin(reader.last_scan_code, groups)) {
            tul_log_error(kTag, "Could not retrieve user groups by pin code from the database\n");
            return false;
        }
    } else if (!db_group_get_by_badge_code(reader.last_scan_code, groups)) {
        tul_log_error(kTag, "Could not retrieve badge code groups from the database\n");
        return false;
    }
    // Held to the same 16 items as an array in a condition; further groups are left out without a
    // log line.
    for (size_t i = 0; i < groups.size() && i < kScenarioMaxArray; ++i)
        value.uids.push_back(groups[i].id);
    return true;
}

} // namespace

// Fills value and returns true, or returns false when there is none, which makes
// scenario_conditions_hold give up the whole rule. parameter.value plays no part here.
bool scenario_engine_fetch(ScenarioStack &stack, const ScenarioParameter &parameter, ScenarioValue &value) {
    const scenario_hooks hooks = scenario_current_hooks();
    switch (parameter.type) {
    case 1:
        if (hooks.passage_state == nullptr)
            return missing_hook("passage state");
        value = ScenarioValue::of_int(hooks.passage_state(parameter.id));
        return true;
    case 2:
        if (hooks.io_value == nullptr)
            return missing_hook("I/O connection value");
        value = ScenarioValue::of_bool(hooks.io_value(parameter.id));
        return true;
    // The value is in whole seconds. An unknown reader counts as scanned as long ago as can be
    // expressed, so a condition such as less than 10 is false and the rule goes on.
    case 4: {
        ReaderRecord reader;
        if (!db_reader_get(parameter.id, reader) || reader.id != parameter.id || reader.id == 0) {
            tul_log_warning(kTag, "Reader with id %lli not found, setting ms since last scan to int_max\n",
                            static_cast<long long>(parameter.id));
            value = ScenarioValue::of_int(std::numeric_limits<int32_t>::max());
            return true;
        }
        const int64_t age = now_seconds() - reader.last_scan_time;
        value = ScenarioValue::of_int(
            static_cast<int32_t>(std::min<int64_t>(age, std::numeric_limits<int32_t>::max())));
        return true;
    }
    case 5: {
        ZoneRecord zone;
        if (!read_zone(parameter.id, zone))
            return false;
        // The offset counts towards the limit, and reaching it is enough: population 8 with offset
        // 2 is full at max_users 10.
        value = ScenarioValue::of_bool(zone.population + zone.population_offset >= zone.max_users);
        return true;
    }
    case 6: {
        ZoneRecord zone;
        if (!read_zone(parameter.id, zone))
            return false;
        value = ScenarioValue::of_int(static_cast<int32_t>(zone.population + zone.population_offset));
        return true;
    }
    case 7: {
        int64_t count = 0;
        // The one type that uses id2, which is passed ahead of id.
        if (!db_user_group_members_in_zone(parameter.id2, parameter.id, count)) {
            tul_log_error(kTag, "Could not retrieve group member in zone count\n");
            return false;
        }
        value = ScenarioValue::of_int(static_cast<int32_t>(count));
        return true;
    }
    case 8:
        // The first group on the stack stands for the run. Without one the value is uid 0 and the
        // condition is still compared, unlike the ticket case below, which fails.
        if (stack.groups.empty()) {
            tul_log_warning(kTag, "Stack group parameter was requested but there was no group on the scenario stack\n");
            value = ScenarioValue::of_uid(0);
        } else {
            value = ScenarioValue::of_uid(stack.groups.front());
        }
        return true;
    case 9: {
        // The hook is asked once per schedule and run, so later conditions see the same state even
        // if the schedule changes in between. A missing hook matters just for a state that is not
        // cached yet.
        auto cached = stack.schedule_states.find(parameter.id);
        if (cached == stack.schedule_states.end()) {
            if (hooks.schedule_active == nullptr)
                return missing_hook("schedule state");
            try {
                cached = stack.schedule_states.emplace(parameter.id, hooks.schedule_active(parameter.id)).first;
            } catch (const std::bad_alloc &) {
                tul_log_error(kTag, "No memory to push schedule state (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
                return false;
            }
        }
        value = ScenarioValue::of_bool(cached->second);
        return true;
    }
    case 10:
        // A negative limit switches the age test off; the next type passes 2 and so accepts just
        // the latest scans.
        return last_scan_groups(parameter.id, -1, value);
    case 11:
        return last_scan_groups(parameter.id, 2, value);
    case 12: {
        // As the run's own commands left it, stored or not yet.
        const PassageRecord *passage = scenario_engine_passage(stack, parameter.id);
        // No message here, since scenario_engine_passage logs its own failures.
        if (passage == nullptr)
            return false;
        value = ScenarioValue::of_bool(passage->activated);
        return true;
    }
    case 13: {
        int state = 0;
        if (stack.tickets.empty()) {
            tul_log_warning(kTag, "Ticket parameter was requested but there was no ticket on the scenario stack\n");
            return false;
        }
        // The hook is tested before it is called. Its failure gives no value and is not logged at
        // this point.
        if (hooks.ticket_state == nullptr || !hooks.ticket_state(stack.tickets.front().c_str(), &state))
            return false;
        value = ScenarioValue::of_int(state);
        return true;
    }
    case 14: {
        CounterRecord counter;
        if (!db_counter_get(parameter.id, counter)) {
            tul_log_error(kTag, "Could not get counter from the database\n");
            return false;
        }
        value = ScenarioValue::of_int(static_cast<int32_t>(counter.value));
        return true;
    }
    // Numbers without a case, 3 among them, end here and fail the fetch, so a rule that uses one
    // does not hold.
    default:
        tul_log_warning(kTag, "Retrieving value of parameter of type %d not yet supported\n", parameter.type);
        return false;
    }
}
