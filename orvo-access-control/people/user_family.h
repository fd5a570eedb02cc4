#pragma once

// Users over REST and WebSocket: the standard family with the group limits,
// the e-mail rule for passwords and the last-password rule, the user
// settings and the PIN lookup.
#include "api/entity_family.h"

#include <json-c/json.h>

#include <cstdint>

extern const EntityFamily people_user_family;

// The user as the API serves it; null when it cannot be read. may_create:
// as user_qr_make.
json_object *people_user_read_json(std::int64_t id, bool may_create);

void people_user_register_rest_extras();
