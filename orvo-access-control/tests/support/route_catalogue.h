#pragma once

// The routes the daemon must serve, as a table to check the registry by.
#include "route_registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CatalogueRoute {
    RouteKind kind;
    uint32_t method;
    const char *path;
    bool json;
};

const std::vector<CatalogueRoute> &route_catalogue();

// "REST 1 /apiv1/zone/all json=0"
std::string describe(const RegisteredRoute &r);
// Every way a list of registrations departs from the catalogue, one line
// each: unknown paths, wrong methods or JSON flags, duplicates.
std::vector<std::string> departures(const std::vector<RegisteredRoute> &routes);
size_t count(const std::vector<RegisteredRoute> &routes, RouteKind kind);

// What was registered while fn ran (the registry only grows).
template <typename Fn> std::vector<RegisteredRoute> registered_by(Fn fn) {
    const size_t before = api_registered_routes().size();
    fn();
    std::vector<RegisteredRoute> all = api_registered_routes();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}
