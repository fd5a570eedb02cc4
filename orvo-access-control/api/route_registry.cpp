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

// Handlers that act on one resource of the whole device without a lock of
// their own (the OTA work directory, the configuration files they read and
// rewrite, the first-install marker and root password, the board self
// test): they stay on the HTTP loop thread, one at a time. Every other
// handler runs on the server's worker threads.
constexpr std::string_view kOnLoop[] = {"/apiv1/system/", "/apiv1/ota/", "/apiv1/auth/init", "/apiv1/hal/test/"};

bool stays_on_loop(std::string_view path) {
    for (std::string_view prefix : kOnLoop)
        if (path.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

} // namespace

void api_add_rest_route(uint32_t method, std::string_view path, bool json, tul_serv_handler handler) {
    const char *pattern = remember(RouteKind::rest, method, path, json);
    tul_serv_add_rest_route(method, pattern, json, handler);
    if (stays_on_loop(path))
        tul_serv_set_rest_route_on_loop(method, pattern, true);
}

void api_add_ws_route(uint32_t method, std::string_view topic, bool json, tul_serv_ws_handler handler) {
    tul_serv_add_ws_route(method, remember(RouteKind::ws, method, topic, json), json, handler);
}

std::vector<RegisteredRoute> api_registered_routes() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return {r.routes.begin(), r.routes.end()};
}
