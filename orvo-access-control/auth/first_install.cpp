// The first-install state the web client's set-up wizard works from.
#include "auth.h"
#include "auth_handlers.h"

#include "api/api_error.h"
#include "dblink/members.h"
#include "db/user_db.h"

#include <libmdbp/member.h>
#include <libmdbp/status.h>
#include <libtul/log.h>
#include <libtul/system.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works out three flags for the set-up wizard from separate sources: the absence of the marker
// file, the cluster member list and the user count. Setting and clearing touch the marker alone,
// so they change the first flag and leave the other two. The member list is read through a
// replaceable function pointer.
members_status_fn g_member_status = mdbp_meta_get_member_status;

// Whether the cluster holds a controller module; false (logged) when the
// member list cannot be read.
bool read_claimed(bool &claimed) {
    claimed = false;
    auto look = [](const mdbp_member *m, void *arg) -> int {
        // Set here and not reset by later members, so one controller anywhere in the list is
        // enough.
        if (member_is_controller(m->hostname))
            *static_cast<bool *>(arg) = true;
        return 1;
    };
    if (!g_member_status(look, &claimed)) {
        tul_log_error("SYSTEM", "Error retrieving MDBP member status (%d): %s\n", mdbp_status(), mdbp_status_msg());
        return false;
    }
    return true;
}

} // namespace

void auth_set_member_status_source(members_status_fn source) {
    g_member_status = source != nullptr ? source : mdbp_meta_get_member_status;
}

void auth_first_install_get(tul_serv_req * /*req*/, tul_serv_res *res) {
    struct stat info;
    const bool wizard = stat(auth_first_install_marker().c_str(), &info) != 0;
    bool claimed = false;
    std::int64_t users = 0;
    // Both reads come before the first key is added, so an error answer carries none of the three
    // flags.
    if (!read_claimed(claimed) || !db_user_count(users)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    json_object_object_add(res->json, "wizard", json_object_new_boolean(wizard));
    json_object_object_add(res->json, "claimed", json_object_new_boolean(claimed));
    json_object_object_add(res->json, "user_created", json_object_new_boolean(users > 0));
}

void auth_first_install_set(tul_serv_req * /*req*/, tul_serv_res *res) {
    static constexpr char kContent[] = "true\n";
    // sizeof counts the terminating null: 6 - 1 writes the 5 bytes of "true" and its line feed.
    if (!tul_system_write_file_atomic(auth_first_install_marker().c_str(), kContent, sizeof kContent - 1)) {
        api_set_error(res, API_ERR_NO_FILE_ACCESS);
        return;
    }
    tul_log_info("SYSTEM", "First install wizard complete\n");
}

void auth_first_install_clear(tul_serv_req * /*req*/, tul_serv_res * /*res*/) {
    unlink(auth_first_install_marker().c_str());
}
