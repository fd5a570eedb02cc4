#include "eventlog.h"

#include "hal/hal.h"

#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

namespace {

enum : int {
    kLevelNormal = 1,
    kOriginSystem = 2,
    kTypeSystemEvent = 5,
    kTypePassageAction = 11,
    kEventDaemonStarted = 2,
};

bool insert(int level, int origin, int type, json_object *data) {
    if (data == nullptr)
        return false;
    if (mdbp_log_insert(level, origin, type, data) && mdbp_status() == 0)
        return true;
    tul_log_error("DB", "Error inserting log (%d): %s\n", mdbp_status(), mdbp_status_msg());
    return false;
}

} // namespace

void eventlog_write_daemon_started() {
    tul::JsonPtr data(json_object_new_object());
    if (!data)
        return;
    const std::string module = hal_local_module_id();
    json_object_object_add(data.get(), "evt", json_object_new_int(kEventDaemonStarted));
    json_object_object_add(data.get(), "mdl", json_object_new_string(module.c_str()));
    insert(kLevelNormal, kOriginSystem, kTypeSystemEvent, data.get());
}

bool eventlog_write_passage_action(int evt, const std::string &passage_name) {
    tul::JsonPtr data(json_object_new_object());
    if (!data)
        return false;
    json_object_object_add(data.get(), "evt", json_object_new_int(evt));
    json_object_object_add(data.get(), "psg",
                           json_object_new_string_len(passage_name.data(), static_cast<int>(passage_name.size())));
    return insert(kLevelNormal, kOriginSystem, kTypePassageAction, data.get());
}
