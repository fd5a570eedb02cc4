// One round of the purge of expired temporary users.
#include "user_autopurge.h"

#include "dblink/members.h"
#include "db/config_db.h"
#include "db/user_db.h"

#include <libtul/log.h>

#include <new>
#include <vector>

// Runs one purge round through gates, each answering false: this module must be the elected one,
// the settings must be readable and autopurge must be on. Only then are the users expired at the
// caller's now read and their ids deleted as one list.
bool user_autopurge_round(const char *local_module_id, std::int64_t now) {
    if (!members_autopurge_here(MEMBERS_PURGE_USERS, local_module_id))
        return false;
    UserConfigRecord config;
    if (!db_user_config_get(config)) {
        tul_log_error("USER", "Autopurge thread could not fetch the user configuration\n");
        return false;
    }
    if (!config.autopurge) {
        tul_log_info("USER", "Autopurge is not enabled\n");
        return false;
    }
    tul_log_info("USER", "Check if expired temporary users must be removed\n");
    std::vector<std::int64_t> ids;
    // Memory running out while the list is built ends this round with false instead of throwing
    // into the caller.
    try {
        std::vector<UserRecord> expired;
        if (!db_user_get_expired(now, expired)) {
            tul_log_error("USER", "Failed to get expired users\n");
            return false;
        }
        ids.reserve(expired.size());
        for (const UserRecord &user : expired)
            ids.push_back(user.id);
    } catch (const std::bad_alloc &) {
        tul_log_error("USER", "No memory for new user in user array.\n");
        return false;
    }
    if (ids.empty())
        return true;
    // The delete rule keeps the last user with a password.
    if (!db_user_delete_list(ids)) {
        tul_log_info("USER", "Failed to delete expired users\n");
        return false;
    }
    // Also reached when that rule held a user back: with an expired operator and visitor, only the
    // visitor goes.
    tul_log_info("USER", "Expired users were automatically purged\n");
    return true;
}
