// The REST routes of login, the first user and the first install.
#include "auth.h"
#include "auth_handlers.h"

#include "api/route_registry.h"

// Ties six method and path pairs to their handlers, so that login, the first user, logout and the
// first-install state can be reached. The flag is true for the two handlers that read a JSON body.
void auth_register_routes() {
    api_add_rest_route(TUL_SERV_POST, "/apiv1/auth/login", true, auth_login_handler);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/auth/init", true, auth_init_handler);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/auth/logout", false, auth_logout_handler);
    api_add_rest_route(TUL_SERV_GET, "/apiv1/system/first_install", false, auth_first_install_get);
    api_add_rest_route(TUL_SERV_POST, "/apiv1/system/first_install", false, auth_first_install_set);
    api_add_rest_route(TUL_SERV_DELETE, "/apiv1/system/first_install", false, auth_first_install_clear);
}
