// Passage actions, the door state driven by the inputs, and what follows an
// action carried out on a board.
#include "passages.h"

#include "eventlog.h"
#include "passages_json.h"
#include "passages_state.h"

#include "api/broadcast.h"
#include "db/passage_db.h"
#include "db/statement.h"
#include "hal/hal.h"
#include "olep/olep.h"
#include "scenario/scenario.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/serv.h>

#include <string>
#include <vector>

namespace {

// Turns passage actions into output commands, and input changes into a stored door state. An
// action is checked against the record's activated flag and leaves as an OLEP command; once a
// module is reported to have carried it out, that module alone writes the event log and runs the
// scenarios. An input change is applied to each passage that names the input: the new state is
// stored first, then scenarios and broadcasts follow. At start-up the outputs of activated
// passages are commanded on again.
constexpr const char *kTag = "PASSAGE";

// Only -1 marks an absent output. Output 0 is a real one, unlike input 0, which counts as not
// fitted.
bool installed(const PassageOutput &output) { return output.io != -1; }
// The door-state rules count an input as fitted from number 1 on.
bool fitted(const PassageInput &input) { return input.io >= 1; }

// Both parts must match, since the same input number can occur on several modules.
bool is(const PassageInput &input, const char *module_id, int io) {
    return input.io == io && input.moduleid == module_id;
}

// Activation holds this output on.
const PassageOutput &hold_open_output(const PassageRecord &p) {
    // The pulse output wins over the open output when both are there. Opening, activating,
    // deactivating and start-up all choose through this function; if one chose differently,
    // deactivation could switch off another output than the one being held on.
    return installed(p.out_pulse) ? p.out_pulse : p.out_open;
}

void command(const PassageRecord &p, int action, const PassageOutput &output, int operation, bool state,
             int64_t time_ms) {
    olep_send_passage_command(p.id, action, output.moduleid.c_str(), output.io, operation, state, time_ms);
}

bool open_once(const PassageRecord &p, int action) {
    // An activated passage is already held open, so no pulse is sent and the request counts as
    // done.
    if (p.activated)
        return true;
    const PassageOutput &output = hold_open_output(p);
    // The pulse lasts as long as the output's own configured time.
    command(p, action, output, OLEP_OUTPUT_PULSE, true, output.time);
    return true;
}

// Stop and close differ only in the output they pulse and in their messages.
bool stop_or_close(const PassageRecord &p, int action, bool close) {
    // Comes before the pulsed-passage test, so while activated even a pulsed passage answers true
    // without a command.
    if (p.activated)
        return true;
    // With a pulse output fitted, stop and close are refused and nothing is sent.
    if (installed(p.out_pulse)) {
        tul_log_error(kTag, close ? "Cannot close passage as this is a pulsed passage\n"
                                  : "Cannot stop passage as this is a pulsed passage\n");
        return false;
    }
    tul_log_info(kTag, close ? "Closing passage %lli\n" : "Stopping passage %lli\n", static_cast<long long>(p.id));
    const PassageOutput &output = close ? p.out_close : p.out_stop;
    command(p, action, output, OLEP_OUTPUT_PULSE, true, output.time);
    return true;
}

// The activated state goes into the caller's transaction when there is
// one, else it is written at once.
bool store_activated(const PassageRecord &p, bool activated, DbTransaction *writes) {
    if (writes != nullptr) {
        db_passage_add_set_activated(*writes, p.id, activated);
        return writes->ok();
    }
    return db_passage_set_activated(p.id, activated);
}

bool activate(const PassageRecord &p, int action, DbTransaction *writes) {
    if (p.activated)
        return true;
    command(p, action, hold_open_output(p), OLEP_OUTPUT_SET, true, 0);
    tul_log_info(kTag, "Activated passage %lli\n", static_cast<long long>(p.id));
    if (!store_activated(p, true, writes)) {
        tul_log_error(kTag, "Could not update the passage activated state to ACTIVATED\n");
        return false;
    }
    return true;
}

bool deactivate(const PassageRecord &p, int action, DbTransaction *writes) {
    if (!p.activated)
        return true;
    command(p, action, hold_open_output(p), OLEP_OUTPUT_SET, false, 0);
    tul_log_info(kTag, "Deactivated passage %lli\n", static_cast<long long>(p.id));
    if (!store_activated(p, false, writes)) {
        tul_log_error(kTag, "Could not update the passage activated state to DEACTIVATED\n");
        return false;
    }
    return true;
}

// Applies one input change to one passage that names the input.
void apply_input(const PassageRecord &p, const char *module_id, int input, bool value) {
    // Works on a copy, so that the result can be compared with the stored state further down.
    int state = p.state;
    if (is(p.in_opened, module_id, input))
        state = passage_next_door_state(state, passage_input_kind::opened, value, fitted(p.in_opened),
                                        fitted(p.in_closed));
    // Not an else: if one input is named as both opened and closed, both rules apply, the second
    // starting from the result of the first.
    if (is(p.in_closed, module_id, input))
        state = passage_next_door_state(state, passage_input_kind::closed, value, fitted(p.in_opened),
                                        fitted(p.in_closed));
    bool obstacle = p.obstacle_state;
    bool obstacle_changed = false;
    // A repeated report of the same obstacle value is no change.
    if (is(p.in_obstacle, module_id, input) && value != obstacle) {
        tul_log_info(kTag, "Handling obstacle state\n");
        obstacle = value;
        obstacle_changed = true;
    }
    // Compared only after both door rules have run, so a state that ends where it began counts as
    // unchanged and needs no write.
    const bool door_changed = state != p.state;
    if (!door_changed && !obstacle_changed)
        return;
    // Stored before any follow-up. When the write fails, no scenario runs and no client is told of
    // a state the database does not hold.
    if (!db_passage_set_state(p.id, state, obstacle)) {
        tul_log_error(kTag, "could not update the state of passage %lli in the in-memory database\n",
                      static_cast<long long>(p.id));
        return;
    }
    if (state == PASSAGE_STATE_OPENED)
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_OPENED, p.id);
    else if (state == PASSAGE_STATE_CLOSED)
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_CLOSED, p.id);
    // Each topic is sent only for the value that changed, so an obstacle report does not repeat
    // the door state.
    if (door_changed)
        api_broadcast_update(api_topic::passage_state, p.id, "state", json_object_new_int(state));
    if (obstacle_changed)
        api_broadcast_update(api_topic::passage_obstacle_state, p.id, "obstacle_state", json_object_new_boolean(obstacle));
}

// An input that is not fitted is never asked for. For a fitted one, read tells whether the request
// worked and on holds the answer, so a failed request can be told apart from an input that is off.
passage_input_reading read_input(const PassageInput &input) {
    passage_input_reading reading;
    reading.installed = fitted(input);
    if (reading.installed)
        reading.read = olep_request_io_state(input.moduleid.c_str(), input.io, false, false, &reading.on);
    return reading;
}

} // namespace

namespace {

bool perform(const PassageRecord &p, int action, DbTransaction *writes) {
    // Only the kinds that have outputs to drive take actions.
    if (p.type < 1 || p.type > 6)
        return true;
    const bool operator_kind = action > PASSAGE_OPERATOR_OFFSET;
    switch (operator_kind ? action - PASSAGE_OPERATOR_OFFSET : action) {
    case PASSAGE_ACTION_OPEN:
        return open_once(p, action);
    case PASSAGE_ACTION_STOP:
        return stop_or_close(p, action, false);
    case PASSAGE_ACTION_CLOSE:
        return stop_or_close(p, action, true);
    case PASSAGE_ACTION_ACTIVATE:
        return activate(p, action, writes);
    case PASSAGE_ACTION_DEACTIVATE:
        return deactivate(p, action, writes);
    case PASSAGE_ACTION_TOGGLE: {
        const int offset = operator_kind ? PASSAGE_OPERATOR_OFFSET : 0;
        return p.activated ? deactivate(p, PASSAGE_ACTION_DEACTIVATE + offset, writes)
                           : activate(p, PASSAGE_ACTION_ACTIVATE + offset, writes);
    }
    default:
        return true;
    }
}

} // namespace

bool passages_perform_action_on(const PassageRecord &p, int action) { return perform(p, action, nullptr); }

bool passages_perform_action_in(PassageRecord &p, int action, DbTransaction &writes) {
    const std::uint32_t before = writes.size();
    const bool done = perform(p, action, &writes);
    // The record follows the write it added, for the next command of the run.
    if (done && writes.size() > before)
        p.activated = !p.activated;
    return done;
}

bool passages_perform_action(int64_t passage, int action) {
    PassageRecord record;
    if (!db_passage_get(passage, record)) {
        tul_log_error(kTag, "Could not retrieve passage info from database\n");
        return false;
    }
    // A read can succeed without finding the row, so the id is compared. Passage 0 is refused
    // separately, because an empty record could carry that id too.
    if (record.id != passage || passage == 0) {
        tul_log_error(kTag, "There is no passage with id %lli\n", static_cast<long long>(passage));
        return false;
    }
    return passages_perform_action_on(record, action);
}

void passages_action_executed(int64_t passage, int action, const char *module_id) {
    const std::string local = hal_local_module_id();
    // Only the module that carried out the action goes on; otherwise each module that hears of it
    // would log it and run the scenarios again. A module without an identity does nothing.
    if (module_id == nullptr || local.empty() || local != module_id)
        return;
    PassageRecord p;
    if (!db_passage_get(passage, p) || p.id != passage) {
        tul_log_error(kTag, "Could not retrieve passage info from database\n");
        return;
    }
    const bool operator_kind = action > PASSAGE_OPERATOR_OFFSET;
    const int base = operator_kind ? action - PASSAGE_OPERATOR_OFFSET : action;
    // Only operator actions are logged, under their plain number. Other actions skip the log but
    // still reach the triggers below.
    if (operator_kind && base >= PASSAGE_ACTION_OPEN && base <= PASSAGE_ACTION_DEACTIVATE)
        eventlog_write_passage_action(base, p.name);
    // Without the input that reports it, the action itself stands for the
    // door having opened or closed.
    if (base == PASSAGE_ACTION_OPEN && !fitted(p.in_opened))
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_OPENED, p.id);
    else if (base == PASSAGE_ACTION_ACTIVATE)
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_ACTIVATED, p.id);
    else if (base == PASSAGE_ACTION_DEACTIVATE)
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_DEACTIVATED, p.id);
    else if (base == PASSAGE_ACTION_CLOSE && !fitted(p.in_closed))
        scenario_run_triggered(SCENARIO_TRIGGER_PASSAGE_CLOSED, p.id);
}

void passages_input_change(const char *module_id, int input, bool state) {
    if (module_id == nullptr)
        return;
    // Collected in full first, so the writes made by apply_input come after the list query and do
    // not run inside it.
    std::vector<PassageRecord> passages;
    if (!db_passage_list_with_input(module_id, input, db_collect(passages))) {
        tul_log_error(kTag, "Not handling input change on %s:%d because the passage could not be fetched\n",
                      module_id, input);
        return;
    }
    for (const PassageRecord &p : passages)
        apply_input(p, module_id, input, state);
}

// Asks the inputs now instead of returning the stored state, and stores nothing. A passage that
// cannot be read gives the unknown state.
int passages_current_state(int64_t passage) {
    PassageRecord p;
    if (!db_passage_get(passage, p) || p.id != passage) {
        tul_log_error(kTag, "Could not retrieve passage info from database\n");
        return PASSAGE_STATE_UNKNOWN;
    }
    return passage_door_state_from_inputs(read_input(p.in_opened), read_input(p.in_closed));
}

bool passages_init_local() {
    const std::string module = hal_local_module_id();
    // Without an identity no output is this module's.
    if (module.empty())
        return true;
    std::vector<PassageRecord> passages;
    if (!db_passage_list_with_output_on_module(module, db_collect(passages)))
        return false;
    for (const PassageRecord &p : passages) {
        // Only passages whose stored flag says activated are held on again.
        if (!p.activated)
            continue;
        // Sent directly because activate() returns early for a passage already flagged as
        // activated, which would leave the output off.
        command(p, PASSAGE_ACTION_ACTIVATE, hold_open_output(p), OLEP_OUTPUT_SET, true, 0);
        tul_log_info(kTag, "Enabled activated passage '%s'\n", p.name.c_str());
    }
    return true;
}

json_object *passages_read_json(int64_t passage) {
    PassageRecord p;
    // Null covers both a failed read and a passage that is gone.
    if (!db_passage_get(passage, p) || p.id != passage)
        return nullptr;
    return passage_to_json(p);
}
