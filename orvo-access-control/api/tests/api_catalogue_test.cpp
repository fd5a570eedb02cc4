// What the daemon registers against the route catalogue, and the entity
// family's routes for every entity kind against the same catalogue.
#include "entity_family.h"
#include "route_catalogue.h"
#include "route_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(RouteCatalogue, HoldsTheDaemonsRoutesOnce) {
    size_t rest = 0, ws = 0;
    std::set<std::tuple<RouteKind, uint32_t, std::string>> seen;
    for (const CatalogueRoute &c : route_catalogue()) {
        (c.kind == RouteKind::rest ? rest : ws)++;
        EXPECT_TRUE(seen.emplace(c.kind, c.method, c.path).second) << c.path;
        EXPECT_GE(c.method, 1u);
        EXPECT_LE(c.method, 4u);
    }
    // The catalogue's 196, the console's logout, the REST description, the
    // front panel's state, and the update and remote-access states.
    EXPECT_EQ(rest, 201u);
    EXPECT_EQ(ws, 75u);
}

// Seven made-up registrations, two of them right, must give five findings in the order of the
// routes. That order is what lets each index below be tied to one row.
TEST(RouteCatalogue, TheCheckFindsEveryKindOfDeparture) {
    const std::vector<RegisteredRoute> routes = {
        {RouteKind::rest, TUL_SERV_GET, "/apiv1/zone/all", false},          // fine
        {RouteKind::rest, TUL_SERV_GET, "/apiv1/zone/everything", false},   // unknown path
        {RouteKind::rest, TUL_SERV_POST, "/apiv1/zone/all", false},         // wrong method
        {RouteKind::rest, TUL_SERV_POST, "/apiv1/zone/create", false},      // wrong flag
        {RouteKind::ws, TUL_SERV_WS_READ, "/apiv1/zone/all", false},        // REST path as a topic
        {RouteKind::ws, TUL_SERV_WS_READ, "/v1/zone/all", false},           // fine
        {RouteKind::ws, TUL_SERV_WS_READ, "/v1/zone/all", false},           // twice
    };
    const std::vector<std::string> found = departures(routes);
    ASSERT_EQ(found.size(), 5u) << ::testing::PrintToString(found);
    // rfind with position 0 can match only at the start of the text, so these lines test the
    // prefix and leave the rest of the message free.
    EXPECT_EQ(found[0].rfind("not in the catalogue", 0), 0u);
    EXPECT_EQ(found[1].rfind("wrong method", 0), 0u);
    EXPECT_EQ(found[2].rfind("wrong JSON flag", 0), 0u);
    EXPECT_EQ(found[3].rfind("not in the catalogue", 0), 0u);
    EXPECT_EQ(found[4].rfind("registered twice", 0), 0u);
}


// The entity kinds with the standard family, described as their owners
// will describe them; the operations are never called here.
int no_all(tul::JsonPtr &) { return 30; }
int no_get(int64_t, tul::JsonPtr &) { return 30; }
int no_create(json_object *, int64_t &) { return 30; }
int no_update(json_object *) { return 30; }
int no_remove(int64_t) { return 30; }
int no_remove_list(const std::vector<int64_t> &) { return 30; }
int no_search(const std::string &, tul::JsonPtr &) { return 30; }
int no_page(const PageRequest &, tul::JsonPtr &, int64_t &) { return 30; }

// Fills every operation slot, so a family built here is expected to get all eight REST routes. It
// is constexpr because the results are used as template arguments below.
constexpr EntityFamily full(const char *word, const char *topic, bool byid = false) {
    return EntityFamily{word,      topic,     "TEST",    false,          true,   byid,    nullptr,
                        no_all,    no_get,    no_create, no_update,      no_remove, no_remove_list,
                        no_search, no_page};
}

constexpr EntityFamily badge = full("badge", "/v1/badge");
constexpr EntityFamily camera = full("camera", "/v1/camera");
constexpr EntityFamily group = full("group", "/v1/group");
constexpr EntityFamily io_connection = full("io_connection", "/v1/io_connection");
constexpr EntityFamily passage = full("passage", "/v1/passage");
constexpr EntityFamily printer = full("printer", "/v1/printer");
constexpr EntityFamily reader = full("reader", "/v1/reader");
constexpr EntityFamily schedule = full("schedule", "/v1/schedule");
constexpr EntityFamily user = full("user", "/v1/user");
constexpr EntityFamily zone = full("zone", "/v1/zone");
constexpr EntityFamily rem = full("rem", "/v1/rem");
constexpr EntityFamily counter = full("counter", "/v1/counter");
constexpr EntityFamily scenario = full("scenario", "/v1/scenario", true);
// Written out because its fifth value is false, unlike in full(). The counts below expect eight
// REST routes and no WebSocket route from it.
constexpr EntityFamily ticket_template{"ticket/template", "/v1/ticket/template", "TEST", false, false, false, nullptr,
                                       no_all, no_get, no_create, no_update, no_remove, no_remove_list, no_search,
                                       no_page};
// The null stands in the update slot. That leaves seven REST routes instead of eight, and the
// false fifth value again goes with no WebSocket routes.
constexpr EntityFamily ticket{"ticket", "/v1/ticket", "TEST", true, false, false, nullptr,
                              no_all, no_get, no_create, nullptr, no_remove, no_remove_list, no_search, no_page};

// A fold over the comma operator runs from left to right, so the REST routes of all families are
// registered before the first WebSocket route. The order check at the end of the test below
// depends on these being two separate folds.
template <const EntityFamily &... F> void register_all() {
    (api_family_register_rest<F>(), ...);
    (api_family_register_ws<F>(), ...);
}

TEST(RouteCatalogue, TheFamilyGivesEveryEntityItsCatalogueRoutes) {
    const std::vector<RegisteredRoute> routes = registered_by([] {
        register_all<badge, camera, group, io_connection, passage, printer, reader, schedule, user, zone, rem,
                     counter, scenario, ticket_template, ticket>();
    });
    const std::vector<std::string> found = departures(routes);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    // 13 entities with 8 REST and 5 WebSocket routes, the templates' 8,
    // the tickets' 7 (no update).
    EXPECT_EQ(count(routes, RouteKind::rest), 13u * 8 + 8 + 7);
    // 13 times 5 is 65. With the 104 + 8 + 7 = 119 REST routes the list has 184 entries.
    EXPECT_EQ(count(routes, RouteKind::ws), 13u * 5);
    // REST first, then WebSocket.
    const size_t rest = count(routes, RouteKind::rest);
    // With 119 REST routes, indexes 0 to 118 must be REST and 119 to 183 WebSocket. A single route
    // out of place fails with its description.
    for (size_t i = 0; i < routes.size(); ++i)
        EXPECT_EQ(routes[i].kind, i < rest ? RouteKind::rest : RouteKind::ws) << describe(routes[i]);
}

} // namespace
