// The heartbeat worker: this module's update status, read from the file the
// update daemon keeps, sent to the group every ten seconds.
#include "olep_internal.h"

#include "hal/hal.h"

#include <libtul/config.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// The file holds one small object; anything larger is not the daemon's.
constexpr std::size_t kMaxIpcFileSize = 4096;
// Sent in place of a state the daemon should not report; 500 in the file is itself accepted and
// passed on.
constexpr int kUnknownUpdateState = 500;

// Fills text with the whole file or leaves it untouched: an open or read error and a file over the
// limit all give false. An empty file gives true with empty text.
bool read_small_file(const char *path, std::string *text) {
    tul::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a longer
    // one: the longer one fills 4097 bytes and is refused below.
    char buffer[kMaxIpcFileSize + 1];
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer.
    while (filled < sizeof buffer) {
        const ssize_t got = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxIpcFileSize)
        return false;
    text->assign(buffer, filled);
    return true;
}

// Strict about the type: a missing member, a real number or a quoted "7" gives false and leaves
// value untouched.
bool member_integer(json_object *object, const char *key, int64_t *value) {
    json_object *member = nullptr;
    if (!json_object_object_get_ex(object, key, &member) || !json_object_is_type(member, json_type_int))
        return false;
    *value = json_object_get_int64(member);
    return true;
}

} // namespace

// All four members must be present as integers. They are gathered in a local copy first, so status
// changes on success and keeps its old contents on failure.
bool olep_read_update_status(const char *path, olep_update_status *status) {
    std::string text;
    if (path == nullptr || !read_small_file(path, &text))
        return false;
    tul::JsonPtr object(json_tokener_parse(text.c_str()));
    if (!object || !json_object_is_type(object.get(), json_type_object))
        return false;
    // Read at 64 bits, so the range check sees the full value before it is narrowed to int.
    int64_t state = 0;
    olep_update_status read{};
    if (!member_integer(object.get(), "current_version", &read.current_version) ||
        !member_integer(object.get(), "state", &state) ||
        !member_integer(object.get(), "target_version", &read.target_version) ||
        !member_integer(object.get(), "steps", &read.steps))
        return false;
    // States 0 to 10 and 500 pass through; 7 stays 7, while 11 or -1 becomes 500.
    read.state = (state >= 0 && state <= 10) || state == kUnknownUpdateState ? static_cast<int>(state)
                                                                              : kUnknownUpdateState;
    *status = read;
    return true;
}

void olep_heartbeat_once() {
    // A heartbeat names its module; one without the id would be stored as
    // the state of a module that does not exist.
    if (hal_local_module_id().empty()) {
        tul_log_debug(kOlepTag, "No heartbeat before the local module id is known\n");
        return;
    }
    const char *path = tul_config_get_string("ota_ipc_file");
    if (path == nullptr || *path == '\0') {
        tul_log_warning("OTA", "OTA IPC file is not set up\n");
        return;
    }
    olep_update_status status;
    if (!olep_read_update_status(path, &status)) {
        tul_log_debug("OLEP-NETWORK", "Could not retrieve the OTA daemon status\n");
        return;
    }
    olep_send_heartbeat(status);
}
