// The "auth" guard in front of every request: the paths open without a
// token, and the reader routes open only to the reader a body names.
#include "guard.h"

#include "api/api_error.h"
#include "auth.h"
#include "db/user_db.h"
#include "tokens.h"

#include <libtul/crypto.h>
#include <libtul/log.h>
#include <libtul/types.h>

#include <array>
#include <atomic>

namespace {

// Must differ from the TUL_SERV_ method values used in the table, or an entry for one method would
// match them all.
constexpr uint32_t kAnyMethod = 0;

struct OpenPath {
    std::string_view path;
    uint32_t method; // kAnyMethod: every method
    AuthOpenRule rule;
};

// Only what each purpose needs is open for good; what the set-up wizard
// uses before anyone can log in is open only until the first user exists.
constexpr std::array kOpenPaths = {
    OpenPath{"/apiv1/auth/login", TUL_SERV_POST, AuthOpenRule::open},
    OpenPath{"/apiv1/auth/init", TUL_SERV_POST, AuthOpenRule::open},
    OpenPath{"/apiv1/auth/logout", TUL_SERV_POST, AuthOpenRule::open},
    OpenPath{"/apiv1/datetime/now", TUL_SERV_GET, AuthOpenRule::open},
    OpenPath{"/apiv1/system/first_install", TUL_SERV_GET, AuthOpenRule::open},
    OpenPath{"/apiv1/ota/config", TUL_SERV_GET, AuthOpenRule::open},
    // The update state only: an install restarts the daemon and its tokens
    // go with it, so the console follows the install without one. Loading
    // or discarding a package is the operator's, with a token.
    OpenPath{"/apiv1/system/ota", TUL_SERV_GET, AuthOpenRule::open},
    OpenPath{"/apiv1/camera/streamsearch", kAnyMethod, AuthOpenRule::local_only},
    OpenPath{"/apiv1/module/new", kAnyMethod, AuthOpenRule::until_first_user},
    OpenPath{"/apiv1/module/delete", kAnyMethod, AuthOpenRule::until_first_user},
    OpenPath{"/apiv1/system/first_install", TUL_SERV_POST, AuthOpenRule::until_first_user},
    OpenPath{"/apiv1/system/first_install", TUL_SERV_DELETE, AuthOpenRule::until_first_user},
    OpenPath{"/apiv1/ota/config", TUL_SERV_PUT, AuthOpenRule::until_first_user},
    OpenPath{"/apiv1/reader/scan", TUL_SERV_POST, AuthOpenRule::from_device},
    OpenPath{"/apiv1/reader/axis/scan", TUL_SERV_POST, AuthOpenRule::from_device},
};

std::atomic<auth_device_check_fn> device_check{nullptr};

// The library's comparison takes a null text as equal to anything.
bool equal_nocase(std::string_view a, std::string_view b) {
    // Equal sizes make this a whole-path match: "/apiv1/auth/login" has 17 characters, so the same
    // path with a trailing slash has 18 and stays closed.
    if (a.empty() || a.size() != b.size())
        return false;
    return tul_type_tulstrequal_nocase(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                       static_cast<int32_t>(b.size()));
}

// Turns a null or empty library string into an empty view, which equal_nocase never matches.
std::string_view view(const tul_str &s) {
    return s.ptr != nullptr && s.len > 0 ? std::string_view(s.ptr, static_cast<size_t>(s.len)) : std::string_view();
}

// Either cookie is enough: a missing or stale acs_token does not end the check, the device_token
// is tried next.
bool has_token(const tul_serv_req &req) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, &req.cookies, "acs_token");
    if (value.ptr != nullptr && auth_token_is_valid(view(value)))
        return true;
    tul_type_kv_pair_get_string(&value, &req.cookies, "device_token");
    return value.ptr != nullptr && value.len > 0 &&
           tul_crypto_validate_device_token(value, -1, nullptr, nullptr, nullptr);
}

} // namespace

AuthOpenRule auth_open_rule(std::string_view raw_path, uint32_t method) {
    // The first match wins, so a path may appear once per method: first_install is open for GET
    // but bound to the empty user table for POST and DELETE.
    for (const OpenPath &open : kOpenPaths)
        if ((open.method == kAnyMethod || open.method == method) && equal_nocase(open.path, raw_path))
            return open.rule;
    return AuthOpenRule::closed;
}

// Only the presence of the header counts, not its value.
bool auth_request_is_upgrade(const tul_serv_req &req) {
    tul_str upgrade;
    tul_type_kv_pair_get_string(&upgrade, &req.headers, "upgrade");
    return upgrade.ptr != nullptr;
}

bool auth_users_exist() {
    std::int64_t count = 0;
    if (!db_user_count(count)) {
        tul_log_error("AUTH", "Could not count the users\n");
        return true;
    }
    return count > 0;
}

// The order matters: a token passes everywhere, and the upgrade test must come before the table,
// or an open path would let an upgrade through. The user lookup is passed in so that it can be
// replaced, and it is called only for until_first_user paths.
bool auth_guard_allows(const tul_serv_req &req, auth_users_exist_fn users_exist) {
    if (has_token(req))
        return true;
    // An upgraded connection reaches every topic route, whatever path it
    // was opened on.
    if (auth_request_is_upgrade(req))
        return false;
    switch (auth_open_rule(view(req.raw_path), req.method)) {
    case AuthOpenRule::open:
        return true;
    case AuthOpenRule::local_only:
        return tul_serv_req_is_local(&req);
    case AuthOpenRule::until_first_user:
        // Without a lookup function the path stays closed, as it does when users exist.
        return users_exist != nullptr && !users_exist();
    case AuthOpenRule::from_device: {
        // Loaded once, so that the pointer tested for null is the one called even if the check is
        // replaced meanwhile.
        const auth_device_check_fn check = device_check.load();
        return check != nullptr && check(req);
    }
    case AuthOpenRule::closed:
        break;
    }
    return false;
}

bool auth_upgrade_origin_allowed(const tul_serv_req &req) {
    tul_str origin;
    tul_type_kv_pair_get_string(&origin, &req.headers, "origin");
    // Programs other than browsers send none; a browser always does.
    if (origin.ptr == nullptr)
        return true;
    std::string_view text = view(origin);
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return false; // "null" and anything else that names no host
    std::string_view host_port = text.substr(scheme + 3);
    if (host_port.empty() || host_port.find('/') != std::string_view::npos)
        return false;
    tul_str host;
    tul_type_kv_pair_get_string(&host, &req.headers, "host");
    return equal_nocase(host_port, view(host));
}

bool auth_json_sent_as_form(const tul_serv_req &req) {
    if (req.json == nullptr)
        return false;
    tul_str type;
    tul_type_kv_pair_get_string(&type, &req.headers, "content-type");
    std::string_view media = view(type);
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    // The types a form of another site can post without asking first.
    for (std::string_view form : {"application/x-www-form-urlencoded", "multipart/form-data", "text/plain"})
        if (equal_nocase(form, media))
            return true;
    return false;
}

void auth_set_device_check(auth_device_check_fn check) { device_check.store(check); }

bool auth_middleware(tul_serv_req *req, tul_serv_res *res) {
    if (req == nullptr) {
        res->status = 401;
        return false;
    }
    // Another site's page may open a WebSocket with this site's cookie.
    if (auth_request_is_upgrade(*req) && !auth_upgrade_origin_allowed(*req)) {
        res->status = 403;
        return false;
    }
    if (!auth_guard_allows(*req, auth_users_exist)) {
        res->status = 401;
        return false;
    }
    // The devices' reader routes are posted by readers, never by browsers.
    if (auth_json_sent_as_form(*req) &&
        auth_open_rule(view(req->raw_path), req->method) != AuthOpenRule::from_device) {
        api_set_error(res, API_ERR_BAD_PARAMETER);
        return false;
    }
    return true;
}


bool auth_guard_may_pass(const tul_serv_req &req, auth_users_exist_fn users_exist) {
    // The device check reads the body: those paths are decided with it.
    if (!has_token(req) && !auth_request_is_upgrade(req) &&
        auth_open_rule(view(req.raw_path), req.method) == AuthOpenRule::from_device)
        return true;
    return auth_guard_allows(req, users_exist);
}

bool auth_head_middleware(tul_serv_req *req, tul_serv_res *res) {
    if (req != nullptr && auth_guard_may_pass(*req, auth_users_exist))
        return true;
    res->status = 401;
    return false;
}

// The head guard refuses before a body is read; the guard itself decides
// the rest, upgrades among them.
void auth_register_middleware() {
    tul_serv_add_head_middleware("auth", auth_head_middleware);
    tul_serv_add_middleware("auth", auth_middleware);
}
