// Every route the daemon registers is in the route catalogue with its
// method and JSON flag, and the guard sits in front of them.
#include "core/routes.h"

#include "route_catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(DaemonRoutes, EveryRegisteredRouteIsInTheCatalogue) {
    const std::vector<RegisteredRoute> routes = registered_by([] { routes_register(); });
    const std::vector<std::string> found = departures(routes);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    const size_t rest = count(routes, RouteKind::rest), ws = count(routes, RouteKind::ws);
    EXPECT_GT(rest, 0u);
    std::printf("REST routes in place: %zu of 198\nWebSocket routes in place: %zu of 75\n", rest, ws);
}

} // namespace
