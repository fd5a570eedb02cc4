// The process-wide server: registration of routes and middlewares, start
// of both loops, limits, and the test entry points.
#include "serv_http.h"
#include "serv_internal.h"
#include "serv_test.h"

#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/serv.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>
#include <netinet/in.h>
#include <unistd.h>

namespace tul::serv {

namespace {

constexpr const char *kTag = "SERV";

bool compile(Router *router, const char *format) {
    if (router == nullptr)
        return true;
    int code = 0;
    std::string message;
    if (router->compile(code, message))
        return true;
    tul_log_error(kTag, format, code, message.c_str());
    return false;
}

bool compile_all() {
    Server &s = server();
    return compile(s.rest.get(), "Could not compile REST router(%d): %s\n") &&
           compile(s.ws.get(), "Could not compile ws router(%d): %s\n");
}

struct TestConn {
    tul_network_conn conn{};
    HttpConn http;
};

} // namespace

// Never destroyed: the loop threads still run while the process exits.
Server &server() {
    static Server *instance = new Server;
    return *instance;
}

bool run_middlewares(tul_serv_req *req, tul_serv_res *res) {
    for (MiddlewareNode *node = server().middlewares; node != nullptr; node = node->next)
        if (!node->function(req, res))
            return false;
    return true;
}

} // namespace tul::serv

using tul::serv::server;

extern "C" {

void tul_serv_add_rest_route(uint32_t method, const char *pattern, bool json, tul_serv_handler handler) {
    using namespace tul::serv;
    if (pattern == nullptr || handler == nullptr || rest_method_bit(method) == 0)
        return;
    Server &s = server();
    try {
        if (!s.rest)
            s.rest = std::make_unique<Router>();
        s.rest_routes.push_back(std::make_unique<RestRoute>(RestRoute{method, pattern, json, handler}));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for route data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    if (!s.rest->insert(pattern, rest_method_bit(method), s.rest_routes.back().get())) {
        tul_log_error(kTag, "No memory for route data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        s.rest_routes.pop_back();
    }
}

void tul_serv_add_ws_route(uint32_t method, const char *pattern, bool json, tul_serv_ws_handler handler) {
    using namespace tul::serv;
    if (pattern == nullptr || handler == nullptr || ws_method_bit(method) == 0)
        return;
    Server &s = server();
    try {
        if (!s.ws)
            s.ws = std::make_unique<Router>();
        s.ws_routes.push_back(std::make_unique<WsRoute>(WsRoute{method, pattern, json, handler}));
    } catch (const std::bad_alloc &) {
        tul_log_error(kTag, "No memory for route data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    if (!s.ws->insert(pattern, ws_method_bit(method), s.ws_routes.back().get())) {
        tul_log_error(kTag, "No memory for route data (%d): %s\n", ENOMEM, strerror(ENOMEM));
        s.ws_routes.pop_back();
    }
}

void tul_serv_add_middleware(const char *name, tul_serv_middleware middleware) {
    using namespace tul::serv;
    if (middleware == nullptr)
        return;
    auto *node = new (std::nothrow) MiddlewareNode{name, middleware, nullptr};
    if (node == nullptr) {
        tul_log_error(kTag, "No memory for middleware (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    MiddlewareNode **tail = &server().middlewares;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
}

void tul_serv_remove_middleware(const char *name) {
    using namespace tul::serv;
    if (name == nullptr)
        return;
    for (MiddlewareNode **link = &server().middlewares; *link != nullptr; link = &(*link)->next) {
        if ((*link)->name != nullptr && tul_type_strequal_nocase((*link)->name, name)) {
            MiddlewareNode *gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

bool tul_serv_start(uint16_t port, bool background) {
    using namespace tul::serv;
    Server &s = server();
    if (s.started.load()) {
        tul_log_error(kTag, "The server is already started\n");
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!compile_all())
        return false;
    http_parser_set_max_header_size(s.max_head);
    s.started.store(true);
    // A start that failed (a port in use) may be tried again.
    auto fail = [&s](tul_network_loop *http_loop, tul_network_loop *ws_loop) {
        tul_network_loop_free(http_loop);
        tul_network_loop_free(ws_loop);
        s.started.store(false);
        return false;
    };
    tul_network_loop *http_loop = tul_network_loop_new();
    tul_network_loop *ws_loop = tul_network_loop_new();
    if (http_loop == nullptr || ws_loop == nullptr)
        return fail(http_loop, ws_loop);
    int fd = tul_network_new_server_socket(port, true);
    if (fd < 0)
        return fail(http_loop, ws_loop);
    if (!tul_network_loop_add_server(http_loop, fd, nullptr, http_on_accept)) {
        close(fd);
        return fail(http_loop, ws_loop);
    }
    struct sockaddr_in6 bound {};
    socklen_t bound_len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &bound_len) == 0)
        s.port.store(ntohs(bound.sin6_port));
    s.http_loop.store(http_loop);
    s.ws_loop.store(ws_loop);
    if (!tul_network_loop_run(ws_loop, true)) {
        s.http_loop.store(nullptr);
        s.ws_loop.store(nullptr);
        return fail(http_loop, ws_loop);
    }
    return tul_network_loop_run(http_loop, background);
}

uint16_t tul_serv_port(void) { return server().port.load(); }

void tul_serv_set_request_limits(uint32_t max_head, uint64_t max_body) {
    tul::serv::Server &s = server();
    // Slices carry 32-bit lengths.
    s.max_head = max_head > 0 ? max_head : 1;
    s.max_body = max_body < INT32_MAX ? max_body : INT32_MAX;
}

void tul_serv_set_fallback(tul_serv_fallback fallback) { server().fallback = fallback; }

void tul_serv_set_request_timeout_ms(int64_t ms) { server().request_timeout_ms = ms > 0 ? ms : 0; }

bool tul_serv_req_is_local(const tul_serv_req *req) {
    if (req == nullptr || req->peer_len == 0)
        return false;
    if (req->peer.ss_family == AF_INET && req->peer_len >= sizeof(sockaddr_in)) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&req->peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (req->peer.ss_family == AF_INET6 && req->peer_len >= sizeof(sockaddr_in6)) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&req->peer)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool tul_serv_test_prepare(void) {
    if (!tul::serv::compile_all())
        return false;
    http_parser_set_max_header_size(server().max_head);
    server().started.store(true);
    return true;
}

void *tul_serv_test_conn_new(int fd, const struct sockaddr *peer, socklen_t peer_len) {
    auto *test = new (std::nothrow) tul::serv::TestConn;
    if (test == nullptr)
        return nullptr;
    test->conn.fd = fd;
    if (peer != nullptr && peer_len <= sizeof test->conn.peer) {
        memcpy(&test->conn.peer, peer, peer_len);
        test->conn.peer_len = peer_len;
    }
    return test;
}

bool tul_serv_test_conn_feed(void *conn, uint8_t *bytes, size_t len) {
    auto *test = static_cast<tul::serv::TestConn *>(conn);
    if (test == nullptr)
        return false;
    switch (test->http.feed(&test->conn, bytes, len)) {
    case tul::serv::HttpConn::Outcome::Keep: return true;
    case tul::serv::HttpConn::Outcome::Close: return false;
    case tul::serv::HttpConn::Outcome::Upgraded: {
        // No WebSocket loop here: the connection would end after the 101.
        tul_ws *ws = test->http.take_upgraded();
        tul_ws_free(ws);
        free(ws);
        return false;
    }
    }
    return false;
}

void tul_serv_test_conn_free(void *conn) { delete static_cast<tul::serv::TestConn *>(conn); }

uint32_t tul_serv_test_method_bit(bool ws, uint32_t code) {
    return ws ? tul::serv::ws_method_bit(code) : tul::serv::rest_method_bit(code);
}

tul_ws_message_cb tul_serv_test_ws_callback(void) { return tul::serv::ws_topic_message; }

} // extern "C"
