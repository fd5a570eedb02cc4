// The credential check of a login against the stored users.
#include "credentials.h"

#include "db/user_db.h"

#include <libtul/crypto.h>
#include <libtul/log.h>

namespace {

constexpr const char *kTag = "AUTH";

// The cloud account service is asked first once the module's cloud link is
// part of this daemon; until then every login is checked locally.
bool cloud_account_accepts(const char * /*username*/, const char * /*password*/) { return false; }

} // namespace

int auth_check_credentials(const char *username, const char *password) {
    if (username == nullptr || password == nullptr)
        return -2;
    UserRecord user;
    if (!db_user_get_by_email(username, user)) {
        tul_log_error(kTag, "Could not lookup user in local database\n");
        return -2;
    }
    if (cloud_account_accepts(username, password))
        return kAuthRole;
    if (user.id == 0) {
        tul_log_warning(kTag, "Local user '%s' doesn't exist\n", username);
        return -1;
    }
    return tul_crypto_password_validate(password, user.passwd.c_str()) ? kAuthRole : -1;
}
