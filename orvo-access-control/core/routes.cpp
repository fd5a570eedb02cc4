#include "routes.h"

#include "api/api_routes.h"
#include "auth/auth.h"
#include "people/people.h"
#include "places/places.h"

// Each part registers its REST routes, then its WebSocket routes, in the
// order of the route catalogue; the guard comes last, in front of them all.
void routes_register() {
    auth_register_routes();
    people_register_routes();
    places_register_routes();
    api_register_routes();
    auth_register_middleware();
}
