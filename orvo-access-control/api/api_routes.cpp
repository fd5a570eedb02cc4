#include "api_routes.h"

#include "entity_family.h"

// Each entity adds its family here as it arrives: REST routes first (the
// api_family_register_rest calls), then WebSocket routes.
void api_register_routes() {}
