// The table every REST and WebSocket route is declared through, so that
// what the daemon serves can be listed and checked.
#include "route_registry.h"

#include <deque>
#include <mutex>

namespace {

struct Registry {
    std::mutex lock;
    // A deque never moves its elements, so the path texts handed to the
    // server stay where they are for the life of the process.
    std::deque<RegisteredRoute> routes;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

const char *remember(RouteKind kind, uint32_t method, std::string_view path, bool json) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.routes.push_back(RegisteredRoute{kind, method, std::string(path), json});
    return r.routes.back().path.c_str();
}

} // namespace

void api_add_rest_route(uint32_t method, std::string_view path, bool json, tul_serv_handler handler) {
    tul_serv_add_rest_route(method, remember(RouteKind::rest, method, path, json), json, handler);
}

void api_add_ws_route(uint32_t method, std::string_view topic, bool json, tul_serv_ws_handler handler) {
    tul_serv_add_ws_route(method, remember(RouteKind::ws, method, topic, json), json, handler);
}

std::vector<RegisteredRoute> api_registered_routes() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return {r.routes.begin(), r.routes.end()};
}
