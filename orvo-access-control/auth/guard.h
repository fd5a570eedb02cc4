#pragma once

// The "auth" guard: which requests pass without a token.
#include <libtul/serv.h>

#include <cstdint>
#include <string_view>

enum class AuthOpenRule {
    closed,           // needs a token
    open,             // always passes
    local_only,       // passes from this machine only
    until_first_user, // passes while the user table is empty (set-up wizard)
    from_device,      // passes when the device check says the request is the device's own
};

// The check of from_device paths: the reader routes pass without a token
// only for the reader the body names, of the route's type, from its own
// address. Null: those paths need a token.
using auth_device_check_fn = bool (*)(const tul_serv_req &req);
void auth_set_device_check(auth_device_check_fn check);

// The rule of a REST request; the path is compared as received, ignoring
// case.
AuthOpenRule auth_open_rule(std::string_view raw_path, uint32_t method);

// Whether the request asks for a WebSocket upgrade.
bool auth_request_is_upgrade(const tul_serv_req &req);

// Whether any user exists; true when the count cannot be read, so that a
// database fault never opens what only the set-up wizard may use.
using auth_users_exist_fn = bool (*)();
bool auth_users_exist();

// The guard's decision for one request.
bool auth_guard_allows(const tul_serv_req &req, auth_users_exist_fn users_exist);

// The decision as far as the head of a request allows: false only for a
// request the guard refuses whatever its body.
bool auth_guard_may_pass(const tul_serv_req &req, auth_users_exist_fn users_exist);

// Whether a WebSocket upgrade may go on: an "Origin" header, when present,
// must name the host the request was sent to ("Host").
bool auth_upgrade_origin_allowed(const tul_serv_req &req);

// Whether the request's JSON body came with a content type that a form of
// another site can send (urlencoded, multipart, plain text).
bool auth_json_sent_as_form(const tul_serv_req &req);

// The middleware: 403 for an upgrade from another site's page, 401 when
// the guard refuses, error 21 for a JSON body sent as a form except on the
// devices' reader routes.
bool auth_middleware(tul_serv_req *req, tul_serv_res *res);
// The same on the head alone, before the body is read.
bool auth_head_middleware(tul_serv_req *req, tul_serv_res *res);
