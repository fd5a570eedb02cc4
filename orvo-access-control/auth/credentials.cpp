// The credential check of a login: the cloud account service first while
// the module is connected to it, then the stored users.
#include "credentials.h"

#include "db/user_db.h"

#include <libnimbra-api/auth.h>
#include <libtul/crypto.h>
#include <libtul/log.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr const char *kTag = "AUTH";
constexpr size_t kNameLimit = 127;
constexpr size_t kEmailLimit = 255;

std::atomic<auth_cloud_link_fn> cloud_link{nullptr};

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

bool hash_password(const char *password, std::string &out) {
    char *hashed = nullptr;
    if (!tul_crypto_password_hash(password, &hashed)) {
        tul_log_error(kTag, "Error hashing the user password\n");
        return false;
    }
    std::unique_ptr<char, FreeDeleter> hash(hashed);
    out = hash.get();
    return true;
}

// The account the cloud accepted gets a local user with this password, so
// that the next login works when the cloud cannot be reached. The client
// is logged in whatever becomes of these writes; they leave a log line.
void keep_cloud_account_locally(const char *username, const char *password, const UserRecord &user) {
    if (user.id != 0 && tul_crypto_password_validate(password, user.passwd.c_str()))
        return;
    std::string hash;
    if (!hash_password(password, hash))
        return;
    if (user.id != 0) {
        if (!db_user_set_password(user.id, hash))
            tul_log_error(kTag, "Could not store the cloud password of user '%s'\n", username);
        return;
    }
    UserRecord created;
    created.email = username;
    // A longer name would be stored cut and never found again by the
    // lookup; such an account stays a cloud login only.
    if (created.email.size() > kEmailLimit) {
        tul_log_warning(kTag, "Cloud user name too long to keep a local user\n");
        return;
    }
    created.firstname = username;
    db_fit_text(created.firstname, kNameLimit);
    created.title = 0;
    created.passwd = hash;
    if (!db_user_create(created))
        tul_log_error(kTag, "Could not create the local user of cloud user '%s'\n", username);
}

bool cloud_account_accepts(const char *username, const char *password) {
    const auth_cloud_link_fn connected = cloud_link.load();
    if (connected == nullptr || !connected())
        return false;
    return nb_auth_authenticate(username, password);
}

} // namespace

void auth_set_cloud_link_check(auth_cloud_link_fn check) { cloud_link.store(check); }

int auth_check_credentials(const char *username, const char *password) {
    if (username == nullptr || password == nullptr)
        return -2;
    UserRecord user;
    if (!db_user_get_by_email(username, user)) {
        tul_log_error(kTag, "Could not lookup user in local database\n");
        return -2;
    }
    if (cloud_account_accepts(username, password)) {
        keep_cloud_account_locally(username, password, user);
        return kAuthRole;
    }
    if (user.id == 0) {
        tul_log_warning(kTag, "Local user '%s' doesn't exist\n", username);
        return -1;
    }
    return tul_crypto_password_validate(password, user.passwd.c_str()) ? kAuthRole : -1;
}
