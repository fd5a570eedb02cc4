#pragma once

// Who may use the network settings: callers on this machine (the front
// panel), and others with a controller operator's token, which the
// controller on loopback confirms.
#include <libtul/serv.h>

#include <string>

namespace netman {

// check_url: a controller route that answers 200 only to a valid token.
void guard_set_check_url(const std::string &check_url);
// The "auth" head middleware: refuses before a body is read.
bool guard_middleware(tul_serv_req *req, tul_serv_res *res);
// The console on the controller's port reads the answers of a request
// that passed the guard.
bool guard_cors_middleware(tul_serv_req *req, tul_serv_res *res);
// Whether the controller accepts the token (cached for a short while).
bool guard_token_accepted(const std::string &token);

} // namespace netman
