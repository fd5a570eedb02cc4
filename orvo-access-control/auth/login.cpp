// POST /apiv1/auth/login and /apiv1/auth/init: both answer the role and
// hand out an access token.
#include "auth_handlers.h"

#include "api/api_error.h"
#include "credentials.h"
#include "db/user_db.h"
#include "root_password.h"
#include "tokens.h"

#include <libtul/crypto.h>
#include <libtul/log.h>

#include <cstdlib>
#include <memory>

namespace {

// Turns a JSON body into an access token in two ways: login checks a name and password, while init
// stores the first user, sets the root password from the same text and then signs that user in.
// Both end in answer_with_token, which adds the role and the cookie; logout forgets the token and
// expires that cookie. The handlers stop at the first failure, so no token is handed out unless
// the steps before it succeeded.
constexpr const char *kTag = "AUTH";
constexpr size_t kNameLimit = 127;
constexpr size_t kEmailLimit = 255;

// Null when the body is null, the key is absent or its value is JSON null, so callers treat these
// alike.
json_object *member(json_object *body, const char *key) {
    json_object *value = nullptr;
    return body != nullptr && json_object_object_get_ex(body, key, &value) ? value : nullptr;
}

// A null value has no text in json-c and becomes an empty string here.
std::string text_of(json_object *value, size_t limit) {
    const char *text = json_object_get_string(value);
    std::string out = text != nullptr ? text : "";
    db_fit_text(out, limit);
    return out;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// The role answer with a token cookie; error 50 when no token can be issued.
bool answer_with_token(tul_serv_res *res) {
    std::string token;
    // Issued before anything is added, so a failure leaves neither role nor cookie in the answer.
    if (!auth_token_issue(token)) {
        api_set_error(res, API_ERR_SYSTEM);
        return false;
    }
    json_object_object_add(res->json, "role", json_object_new_int(kAuthRole));
    tul_serv_cookie cookie;
    tul_serv_cookie_init(&cookie);
    cookie.name = tul_str{"acs_token", 9};
    // Refers to the buffer of the local token, which must stay unchanged until the cookie is set.
    cookie.value = tul_str{token.data(), static_cast<int32_t>(token.size())};
    cookie.path = tul_str{"/", 1};
    // Out of reach of scripts, and never sent along with another site's
    // requests.
    cookie.http_only = 1;
    cookie.same_site = tul_str{"Strict", 6};
    tul_serv_res_set_cookie(res, &cookie);
    return true;
}

} // namespace

// On an error both pointers stay as they were. On success they point into the body and must not
// outlive it. A value that is not a string is read as its JSON text: the number 12 gives "12".
int auth_login_from_request(json_object *body, const char *&username, const char *&password) {
    json_object *name = member(body, "username");
    json_object *secret = member(body, "password");
    if (name == nullptr || secret == nullptr)
        return API_ERR_MISSING_PARAMETER;
    username = json_object_get_string(name);
    password = json_object_get_string(secret);
    return API_OK;
}

// Fills the user even when it returns an error. Email and password are the only values checked
// here: the other texts may be empty, and an absent title reads as 0.
int auth_init_from_request(json_object *body, UserRecord &user, const char *&password) {
    user.title = json_object_get_int(member(body, "title"));
    user.firstname = text_of(member(body, "firstname"), kNameLimit);
    user.lastname = text_of(member(body, "lastname"), kNameLimit);
    user.company = text_of(member(body, "company"), kNameLimit);
    user.telno = text_of(member(body, "telno"), kNameLimit);
    user.email = text_of(member(body, "email"), kEmailLimit);
    password = json_object_get_string(member(body, "password"));
    // A null password becomes an empty text first, since a string_view must not be built from a
    // null pointer.
    const std::string_view pw = password != nullptr ? password : "";
    // The password program reads one password per line: a line feed in it
    // would set a root password other than the user's.
    if (user.email.empty() || pw.empty() || pw.find('\n') != std::string_view::npos)
        return API_ERR_BAD_PARAMETER;
    return API_OK;
}

void auth_login_handler(tul_serv_req *req, tul_serv_res *res) {
    const char *name = nullptr, *password = nullptr;
    if (const int code = auth_login_from_request(req->json, name, password); code != API_OK) {
        api_set_error(res, code);
        return;
    }
    // Refused (-1) and not looked up (-2) get the same answer, so the client cannot tell them
    // apart.
    if (auth_check_credentials(name, password) < 0) {
        api_set_error(res, API_ERR_NOT_AUTHORIZED);
        return;
    }
    if (answer_with_token(res))
        tul_log_info(kTag, "Successfully authenticated user '%s'\n", name);
}

// Open like the login: whatever the cookie holds, the answer clears it, and
// a token it names is no longer accepted.
void auth_logout_handler(tul_serv_req *req, tul_serv_res *res) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, &req->cookies, "acs_token");
    if (value.ptr != nullptr && value.len > 0 &&
        auth_token_forget(std::string_view(value.ptr, static_cast<size_t>(value.len))))
        tul_log_info(kTag, "Logged out\n");
    tul_serv_cookie cookie;
    tul_serv_cookie_init(&cookie);
    cookie.name = tul_str{"acs_token", 9};
    cookie.value = tul_str{"", 0};
    cookie.path = tul_str{"/", 1};
    // A max-age of 0 makes the browser drop the cookie at once. It finds the cookie by name and
    // path, so both must match those set at login.
    cookie.max_age = 0;
    cookie.http_only = 1;
    cookie.same_site = tul_str{"Strict", 6};
    tul_serv_res_set_cookie(res, &cookie);
}

void auth_init_handler(tul_serv_req *req, tul_serv_res *res) {
    static constexpr const char *kRequired[] = {"title", "firstname", "lastname", "company",
                                                "email", "telno",     "password"};
    for (const char *key : kRequired) {
        if (member(req->json, key) == nullptr) {
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
    }
    // The guard leaves this route open for good, so the refusal once a user exists is made here,
    // before anything is written.
    std::int64_t count = 0;
    if (!db_user_count(count)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (count > 0) {
        api_set_error(res, API_ERR_NOT_AUTHORIZED);
        return;
    }

    UserRecord user;
    const char *password = nullptr;
    if (const int code = auth_init_from_request(req->json, user, password); code != API_OK) {
        api_set_error(res, code);
        return;
    }

    char *hashed = nullptr;
    if (!tul_crypto_password_hash(password, &hashed)) {
        tul_log_error(kTag, "Error hashing the user password\n");
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    // Takes over the C buffer, so that each return below frees it.
    std::unique_ptr<char, FreeDeleter> hash(hashed);
    user.passwd = hash.get();
    if (!db_user_create(user)) {
        api_set_error(res, API_ERR_DATABASE);
        return;
    }
    if (!auth_set_root_password(password)) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    if (answer_with_token(res))
        tul_log_info(kTag, "Successfully authenticated first install user '%s'\n", user.email.c_str());
}
