/*
 * Serves the user requests of the API by joining JSON parsing, the database calls and the error
 * codes. The generic operations are plain functions collected in the people_user_family table;
 * create and update both pass through prepare, which parses, hashes the password and checks group
 * limits before anything is stored. The settings and PIN routes do not fit that table, so they are
 * registered separately and run inside guarded, which keeps exceptions from reaching the C server.
 */
#include "user_family.h"

#include "family_util.h"
#include "people_json.h"

#include "api/family_body.h"
#include "api/route_registry.h"
#include "db/group_db.h"
#include "db/user_db.h"
#include "db/config_db.h"

#include <libtul/crypto.h>
#include <libtul/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>

namespace {

// Gives people_user_json a one-argument form that can be passed to read_array as the converter;
// elsewhere it is called with a second argument.
json_object *user_json(const UserRecord &user) { return people_user_json(user); }

// The list reads share this shape: read_array supplies the sink, the lambda runs the query into
// it, and user_json converts the records.
int user_all(tul::JsonPtr &array) {
    return people::read_array<UserRecord>(array, user_json,
                                          [](const DbSink<UserRecord> &s) { return people::db_code(db_user_get_all(s)); });
}

int user_get(int64_t id, tul::JsonPtr &object) {
    UserRecord user;
    // A failed read is a database error, while a null object from the converter counts as a system
    // error.
    if (!db_user_get(id, user))
        return API_ERR_DATABASE;
    object.reset(people_user_json(user));
    return object ? API_OK : API_ERR_SYSTEM;
}

// A group the user joins must have room; one it is in already passes.
int check_group_limits(const UserRecord &user) {
    for (const UserGroup &link : user.groups) {
        GroupRecord group;
        // A read can succeed and find nothing, which shows as id 0. Such a group has no limit to
        // compare with, so it is refused like a full one.
        if (!db_group_get(link.id, group) || group.id == 0)
            return API_ERR_LIMITS_REACHED;
        // A user being created has id 0 and is not looked up among the members, so it always needs
        // a free place.
        const bool member = user.id != 0 && std::any_of(group.users.begin(), group.users.end(),
                                                        [&](const GroupMember &m) { return m.id == user.id; });
        // The user would come on top of the current members, hence >=: with a limit of 2, one
        // member lets the user in and two do not.
        if (!member && static_cast<int64_t>(group.users.size()) >= group.max_members) {
            tul_log_warning("USER", "Group '%s' would exceed it's maximum members\n", group.name.c_str());
            return API_ERR_LIMITS_REACHED;
        }
    }
    return API_OK;
}

// The parsed request with its password hashed and its groups checked.
int prepare(json_object *body, bool with_id, UserRecord &user) {
    std::string password;
    int code = people_parse_user(body, with_id, user, password);
    if (code != API_OK)
        return code;
    // Without a password in the request no hash is made and the e-mail may stay empty. The e-mail
    // check comes before hashing, so a refused request does not pay for it.
    if (!password.empty()) {
        if (user.email.empty()) {
            tul_log_warning("USER", "Email is required when a password is set\n");
            return API_ERR_MISSING_PARAMETER;
        }
        char *hash = nullptr;
        if (!tul_crypto_password_hash(password.c_str(), &hash))
            return API_ERR_SYSTEM;
        // The hash is a C string that must be released with free. Handing it to an owner before
        // the copy frees it even when the assignment to the string throws.
        std::unique_ptr<char, decltype(&std::free)> owner(hash, &std::free);
        user.passwd = hash;
    }
    // Runs last, on the parsed user, because it needs the group links and, for an update, the
    // user's id.
    return check_group_limits(user);
}

int user_create(json_object *body, int64_t &id) {
    UserRecord user;
    int code = prepare(body, false, user);
    if (code != API_OK)
        return code;
    if (!db_user_create(user))
        return API_ERR_DATABASE;
    // The id is filled in by db_user_create and passed on just when the insert succeeded.
    id = user.id;
    return API_OK;
}

int user_update(json_object *body) {
    UserRecord user;
    int code = prepare(body, true, user);
    if (code != API_OK)
        return code;
    return people::db_code(db_user_update(user));
}

int user_remove(int64_t id) {
    // Success here does not prove that the user is gone: the delete keeps the last user with a
    // password without failing. Reading the user again tells the cases apart, as id 0 means the
    // row was removed.
    if (!db_user_delete(id))
        return API_ERR_DATABASE;
    UserRecord still;
    if (!db_user_get(id, still))
        return API_ERR_DATABASE;
    if (still.id != 0) {
        tul_log_warning("USER", "Not allowed to remove last user with password\n");
        return API_ERR_NOT_ALLOWED;
    }
    return API_OK;
}

// Unlike user_remove there is no second read, so a user that the delete rule keeps is not reported
// to the caller.
int user_remove_list(const std::vector<int64_t> &ids) { return people::db_code(db_user_delete_list(ids)); }

int user_search(const std::string &text, tul::JsonPtr &array) {
    return people::read_array<UserRecord>(
        array, user_json, [&](const DbSink<UserRecord> &s) { return people::db_code(db_user_search(text, s)); });
}

int user_page(const PageRequest &request, tul::JsonPtr &array, int64_t &page_count) {
    // db_user_page also fills page_count, and its result goes through page_code instead of
    // db_code.
    return people::read_array<UserRecord>(array, user_json, [&](const DbSink<UserRecord> &s) {
        return people::page_code(db_user_page(request, s, page_count));
    });
}

// The server calls plain C functions: nothing may escape.
template <typename Body> void guarded(tul_serv_res *res, Body body) noexcept {
    // The body lambdas allocate strings and records and can throw. Any exception ends here as a
    // system error, since unwinding into the C caller is not allowed.
    try {
        body();
    } catch (...) {
        tul_log_error("USER", "No memory for the request (%d): %s\n", ENOMEM, std::strerror(ENOMEM));
        api_set_error(res, API_ERR_SYSTEM);
    }
}

void answer(tul_serv_res *res, json_object *body) {
    if (body == nullptr) {
        api_set_error(res, API_ERR_SYSTEM);
        return;
    }
    // Takes over the body: the previous response object is released before it is replaced, and
    // json_object_put accepts null. The caller must not release the body afterwards.
    json_object_put(res->json);
    res->json = body;
}

void config_get(tul_serv_req *, tul_serv_res *res) {
    guarded(res, [&] {
        UserConfigRecord config;
        if (!db_user_config_get(config)) {
            tul_log_error("USER", "Could not read the user settings\n");
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
        answer(res, people_user_config_json(config));
    });
}

void config_put(tul_serv_req *req, tul_serv_res *res) {
    guarded(res, [&] {
        UserConfigRecord config;
        if (people_parse_user_config(req->json, config) != API_OK) {
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
        // The settings are read back after the store, so the answer shows what the table holds
        // rather than what was sent. The read is skipped when the store fails.
        if (!db_user_config_update(config) || !db_user_config_get(config)) {
            tul_log_error("USER", "Could not store the user settings\n");
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
        answer(res, people_user_config_json(config));
    });
}

void pin_in_use(tul_serv_req *req, tul_serv_res *res) {
    guarded(res, [&] {
        json_object *pin = api_family::member(req->json, "pin");
        if (!json_object_is_type(req->json, json_type_object) || pin == nullptr) {
            api_set_error(res, API_ERR_MISSING_PARAMETER);
            return;
        }
        UserRecord user;
        const char *text = json_object_get_string(pin);
        // A PIN that nobody has is not an error; the record then keeps id 0, which becomes
        // "in_use": false below.
        if (!db_user_get_by_pin(text != nullptr ? text : "", user)) {
            api_set_error(res, API_ERR_DATABASE);
            return;
        }
        json_object *body = json_object_new_object();
        // A failed allocation is passed on as null, and answer turns it into a system error.
        if (body != nullptr)
            json_object_object_add(body, "in_use", json_object_new_boolean(user.id != 0));
        answer(res, body);
    });
}

// The null pointer marks the end of the list. "password" is left out because a user may be created
// without one.
constexpr const char *kCreateRequired[] = {"title", "firstname", "lastname", "company", "notes",
                                           "pin",   "telno",     "email",    "cur_position", "temp_start",
                                           "temp_stop", "badges", "groups",  nullptr};

} // namespace

// Values are matched by position, so their order must follow EntityFamily. Two swapped flags would
// still compile.
const EntityFamily people_user_family{
    "user",     "/v1/user",  "USER",     false,       true,        false,     kCreateRequired, user_all,
    user_get,   user_create, user_update, user_remove, user_remove_list, user_search, user_page,
};

// Null covers a failed read, an unknown id and lack of memory alike, so a caller cannot tell these
// apart. may_create is handed on to the converter.
json_object *people_user_read_json(std::int64_t id, bool may_create) {
    try {
        UserRecord user;
        if (!db_user_get(id, user) || user.id == 0)
            return nullptr;
        return people_user_json(user, may_create);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The flag is true for the two routes whose handlers read req->json and false for the plain read.
void people_user_register_rest_extras() {
    api_add_rest_route(TUL_SERV_GET, "/apiv1/user/config", false, config_get);
    api_add_rest_route(TUL_SERV_PUT, "/apiv1/user/config", true, config_put);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/user/pin_in_use", true, pin_in_use);
}
