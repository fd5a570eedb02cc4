#pragma once

// The REST handlers of authentication and first install.
#include "db/records.h"

#include <libtul/serv.h>

#include <json-c/json.h>

void auth_login_handler(tul_serv_req *req, tul_serv_res *res);
void auth_logout_handler(tul_serv_req *req, tul_serv_res *res);
void auth_init_handler(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_get(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_set(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_clear(tul_serv_req *req, tul_serv_res *res);

// The bodies of login and of the first user: 0, or the error code the
// request gets. The texts returned are the body's own.
int auth_login_from_request(json_object *body, const char *&username, const char *&password);
// The keys the handler requires are checked before; here their values.
int auth_init_from_request(json_object *body, UserRecord &user, const char *&password);
