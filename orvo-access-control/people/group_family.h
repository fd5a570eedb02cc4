#pragma once

// Access groups (path word "group", table grp) over REST and WebSocket.
#include "api/entity_family.h"

extern const EntityFamily people_group_family;
