#pragma once

// Badges over REST and WebSocket: the standard family, the list create and
// the code lookup.
#include "api/entity_family.h"

extern const EntityFamily people_badge_family;

void people_badge_register_rest_extras();
