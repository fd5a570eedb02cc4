#pragma once

// The routes the daemon must serve, as a table to check the registry by.
#include "route_registry.h"

#include <cstdint>
#include <vector>

struct CatalogueRoute {
    RouteKind kind;
    uint32_t method;
    const char *path;
    bool json;
};

const std::vector<CatalogueRoute> &route_catalogue();
