#pragma once

#include <libnimbra-api/export.h>

NB_BEGIN_DECLS

// True when the platform lets the account log in (status 200); else code
// 2 (transport) or 5 (refused).
NB_API bool nb_auth_authenticate(const char *email, const char *password);

NB_END_DECLS
