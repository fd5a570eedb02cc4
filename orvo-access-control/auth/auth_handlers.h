#pragma once

// The REST handlers of authentication and first install.
#include <libtul/serv.h>

void auth_login_handler(tul_serv_req *req, tul_serv_res *res);
void auth_logout_handler(tul_serv_req *req, tul_serv_res *res);
void auth_init_handler(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_get(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_set(tul_serv_req *req, tul_serv_res *res);
void auth_first_install_clear(tul_serv_req *req, tul_serv_res *res);
