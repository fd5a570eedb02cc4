#pragma once

// Every REST and WebSocket route of the daemon is declared through these,
// so that what the daemon serves can be listed and checked.
#include <libtul/serv.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class RouteKind { rest, ws };

struct RegisteredRoute {
    RouteKind kind;
    uint32_t method; // tul_serv_method for REST, tul_serv_ws_method for WebSocket
    std::string path;
    bool json;
};

// The path is copied; the server keeps the copy's text by pointer.
void api_add_rest_route(uint32_t method, std::string_view path, bool json, tul_serv_handler handler);
void api_add_ws_route(uint32_t method, std::string_view topic, bool json, tul_serv_ws_handler handler);

// Every route declared so far, in declaration order.
std::vector<RegisteredRoute> api_registered_routes();
