// The commands of a rule whose conditions hold, run in order on the run's
// thread.
#include "scenario.h"
#include "scenario_engine.h"

#include "db/counter_db.h"
#include "db/passage_db.h"
#include "db/user_db.h"
#include "db/zone_db.h"

#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <memory>

namespace {

constexpr const char *kTag = "SCENARIO";
constexpr const char *kMessageTitle = "Orvo PX301";

int64_t target(const ScenarioCommand &command) { return mdbp_str_to_uid(command.str_param.c_str()); }

void send_message(const ScenarioCommand &command, const scenario_hooks &hooks) {
    scenario_message message{command.message_type, command.message_destination.c_str(), nullptr,
                             command.str_param.c_str()};
    switch (command.message_type) {
    case 1:
        tul_log_info(kTag, "Sending out email\n");
        message.title = kMessageTitle;
        break;
    case 2:
        tul_log_info(kTag, "Sending out SMS\n");
        break;
    case 3:
        tul_log_info(kTag, "Sending out phonecalls\n");
        break;
    case 4:
        tul_log_info(kTag, "Sending out push\n");
        message.title = kMessageTitle;
        break;
    default:
        message.text = nullptr;
        break;
    }
    int code = -1;
    std::string error = "no message service is connected";
    if (hooks.send_message == nullptr || !hooks.send_message(message, &code, &error))
        tul_log_error(kTag, "Could not send the message (%d): %s\n", code, error.c_str());
}

void unconnected(int action);

void passage_command(ScenarioStack &stack, const scenario_hooks &hooks, int64_t id, int action) {
    if (hooks.passage_action == nullptr) {
        unconnected(1);
        return;
    }
    PassageRecord *passage = scenario_engine_passage(stack, id);
    if (passage == nullptr)
        return;
    if (!stack.passage_writes)
        stack.passage_writes = std::make_shared<DbTransaction>();
    if (!hooks.passage_action(*passage, action, *stack.passage_writes))
        tul_log_error(kTag, "Could not perform action %d on passage %lli\n", action, static_cast<long long>(id));
}

void unconnected(int action) { tul_log_error(kTag, "Command action %d has nothing connected to run it\n", action); }

} // namespace

void scenario_engine_command(ScenarioStack &stack, const ScenarioCommand &command) {
    const scenario_hooks hooks = scenario_current_hooks();
    const int64_t id = target(command);
    switch (command.action) {
    case 1:
        passage_command(stack, hooks, id, command.passage_action);
        break;
    case 2:
        send_message(command, hooks);
        break;
    case 3:
        // Nothing the run changed waits unstored while it sleeps.
        scenario_engine_commit(stack);
        scenario_engine_wait(command.int_param);
        break;
    case 5:
        if (hooks.io_action == nullptr)
            unconnected(command.action);
        else if (!hooks.io_action(id, command.io_connection_action))
            tul_log_error(kTag, "Could not perform action %d on I/O connection %lli\n", command.io_connection_action,
                          static_cast<long long>(id));
        break;
    case 6:
        if (!db_zone_increment_population_offset(id))
            tul_log_error(kTag, "Could not increment the population offset on zone '%lli'\n",
                          static_cast<long long>(id));
        break;
    case 7:
        if (!db_zone_decrement_population_offset(id))
            tul_log_error(kTag, "Could not decrement the population offset on zone '%lli'\n",
                          static_cast<long long>(id));
        break;
    case 8:
        if (!db_user_set_group_position(id, command.uid))
            tul_log_error(kTag, "Could not move users from group '%lli' to zone '%lli'\n", static_cast<long long>(id),
                          static_cast<long long>(command.uid));
        break;
    case 9:
        if (!db_counter_increment(id))
            tul_log_error(kTag, "Could not increment counter\n");
        break;
    case 10:
        if (!db_counter_decrement(id))
            tul_log_error(kTag, "Could not decrement counter\n");
        break;
    case 11:
        if (!db_counter_set_value(id, 0))
            tul_log_error(kTag, "Could not reset counter\n");
        break;
    case 12:
        if (!db_counter_set_value(id, command.value))
            tul_log_error(kTag, "Could not set counter\n");
        break;
    case 13:
        scenario_engine_run_id(id, stack.depth + 1);
        break;
    case 14:
        if (hooks.eventlog_message == nullptr)
            unconnected(command.action);
        else
            hooks.eventlog_message(command.str_param);
        break;
    default:
        tul_log_warning(kTag, "Command action %d not yet supported\n", command.action);
        break;
    }
}
