// What module eventing reads from and writes to the access data: the
// owners of readers and printers, the heartbeats of the modules, and the
// remote inputs and outputs the passages use.
#include "olep_internal.h"

#include "dblink/members.h"
#include "db/statement.h"
#include "hal/hal.h"

#include <libmdbp/member.h>
#include <libtul/log.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kModuleIdLength = 16;

// Null, the initial value, selects the real database or member list; a set pointer replaces it.
// The code below loads a pointer once and calls that copy, so a change made meanwhile by another
// thread cannot turn it null between the test and the call.
std::atomic<olep_lookup_fn> lookup_override{nullptr};
std::atomic<olep_module_state_fn> module_state_override{nullptr};
std::atomic<olep_members_fn> members_override{nullptr};

// True only when the read succeeded and a row came back. An id without a row and a failed read
// both give false, so callers cannot tell them apart. Any kind other than OLEP_OBJECT_READER is
// looked up among the printers.
bool lookup_in_database(int kind, int64_t id, std::string *module_id) {
    DbStatement statement(kind == OLEP_OBJECT_READER ? "SELECT moduleid FROM reader WHERE id = ?1"
                                                     : "SELECT moduleid FROM printer WHERE id = ?1");
    statement.bind_uid(1, id);
    bool found = false;
    const bool read = statement.read([&](mdbp_row *row) {
        *module_id = db_column_text(row, 0, kModuleIdLength);
        found = true;
        return true;
    });
    return read && found;
}

// UNION drops duplicates across the columns: input 3 that opens one passage and closes another is
// listed once, and so asked for once. Numbers below 0 are left out.
std::vector<int> member_ios(const std::string &module_id, bool output) {
    static constexpr const char *kInputs =
        "SELECT in_opened_io FROM passage WHERE in_opened_moduleid = ?1 AND in_opened_io >= 0 UNION "
        "SELECT in_closed_io FROM passage WHERE in_closed_moduleid = ?1 AND in_closed_io >= 0 UNION "
        "SELECT in_obstacle_io FROM passage WHERE in_obstacle_moduleid = ?1 AND in_obstacle_io >= 0";
    static constexpr const char *kOutputs =
        "SELECT out_pulse_io FROM passage WHERE out_pulse_moduleid = ?1 AND out_pulse_io >= 0 UNION "
        "SELECT out_open_io FROM passage WHERE out_open_moduleid = ?1 AND out_open_io >= 0 UNION "
        "SELECT out_stop_io FROM passage WHERE out_stop_moduleid = ?1 AND out_stop_io >= 0 UNION "
        "SELECT out_close_io FROM passage WHERE out_close_moduleid = ?1 AND out_close_io >= 0";
    std::vector<int> ios;
    DbStatement statement(output ? kOutputs : kInputs);
    // Every SELECT of the union uses the same ?1, so this one bind fills them all.
    statement.bind_text(1, module_id);
    statement.read([&](mdbp_row *row) {
        try {
            ios.push_back(mdbp_sql_column_int(row, 0));
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    });
    return ios;
}

} // namespace

void olep_set_lookup(olep_lookup_fn lookup) { lookup_override = lookup; }

bool olep_lookup(int kind, int64_t id, std::string *module_id) {
    if (olep_lookup_fn fn = lookup_override.load())
        return fn(kind, id, module_id);
    return lookup_in_database(kind, id, module_id);
}

void olep_set_module_state_sink(olep_module_state_fn sink) { module_state_override = sink; }

void olep_store_module_state(const char *module_id, int64_t current_version, int ota_state, int64_t target_version,
                             int64_t steps) {
    // A sink takes the heartbeat instead of the table; the row is not written as well.
    if (olep_module_state_fn fn = module_state_override.load()) {
        fn(module_id, current_version, ota_state, target_version, steps);
        return;
    }
    DbStatement statement("REPLACE INTO memdb.module_state (id, current_version, ota_state, target_version, steps) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)");
    statement.bind_text(1, module_id)
        .bind_int64(2, current_version)
        .bind_int(3, ota_state)
        .bind_int64(4, target_version)
        .bind_int64(5, steps);
    statement.write_local();
}

void olep_set_member_source(olep_members_fn source) { members_override = source; }

// Collects the ids first and asks afterwards, so the waits happen outside the member callback.
// Requests run one after another: a silent module with five named inputs and outputs can hold this
// up for about 5 s. Answers arrive through the dispatcher's handlers, so olep_start must come
// first and no handler may call this.
void olep_learn_remote_io_states() {
    std::vector<std::string> modules;
    // Captures nothing, so that it converts to a plain function pointer; the list travels through
    // arg. A member whose hostname gives no module id is skipped.
    auto collect = [](const mdbp_member *member, void *arg) -> int {
        std::string id;
        if (member_module_id(member->hostname, &id)) {
            try {
                static_cast<std::vector<std::string> *>(arg)->push_back(id);
            } catch (const std::bad_alloc &) {
                return 0;
            }
        }
        return 1;
    };
    olep_members_fn source = members_override.load();
    if (!(source ? source : mdbp_meta_get_member_status)(collect, &modules)) {
        tul_log_error(kOlepTag, "Could not read the members of the group\n");
        return;
    }
    const std::string local = hal_local_module_id();
    for (const std::string &module_id : modules) {
        if (module_id == local)
            continue;
        for (bool output : {false, true}) {
            for (int io : member_ios(module_id, output)) {
                // The value is dropped here. What counts is that handle_state_answer stores the
                // answer in the cache and passes it to io_state_change.
                bool state = false;
                // A module that does not answer is logged; the rest go on.
                olep_request_io_state(module_id.c_str(), io, output, true, &state);
            }
        }
    }
}
