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
#include <string>
#include <netinet/in.h>
#include <unistd.h>

namespace tul::serv {

namespace {

constexpr const char *kTag = "SERV";

// A null router means that no route of that kind was registered. That counts as success, so a
// server with only REST or only topic routes still starts. The format must take the code as an int
// and then the message as a string.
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

// The second compile runs only if the first succeeded, so a bad REST pattern is logged alone and
// the topic patterns are not looked at.
bool compile_all() {
    Server &s = server();
    return compile(s.rest.get(), "Could not compile REST router(%d): %s\n") &&
           compile(s.ws.get(), "Could not compile ws router(%d): %s\n");
}

// Pairs a bare connection with its HTTP state, so that bytes can be fed in by hand without a loop
// or an accepted socket.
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

namespace {

// Runs the nodes in registration order. The first one to return false stops the chain and the
// later ones are not called; an empty chain lets the request through.
bool run_chain(MiddlewareNode *node, tul_serv_req *req, tul_serv_res *res) {
    for (; node != nullptr; node = node->next)
        if (!node->function(req, res))
            return false;
    return true;
}

// The tail starts as the address of the list's head pointer and walks from link to link until it
// finds the null one. An empty list therefore needs no case of its own, and new nodes go last.
void append_middleware(MiddlewareNode **tail, const char *name, tul_serv_middleware middleware) {
    if (middleware == nullptr)
        return;
    auto *node = new (std::nothrow) MiddlewareNode{name, middleware, nullptr};
    if (node == nullptr) {
        tul_log_error(kTag, "No memory for middleware (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return;
    }
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
}

// IPv4 clients arrive as mapped addresses on the dual-stack socket; a
// plain IPv4 peer is mapped the same way so that both count as one.
ConnSlot::Address address_of(const sockaddr_storage &peer, socklen_t peer_len) {
    // The key starts zeroed and stays so for another address family or a length too short for its
    // family, so all such peers share one count.
    ConnSlot::Address key{};
    if (peer.ss_family == AF_INET6 && peer_len >= sizeof(sockaddr_in6)) {
        memcpy(key.data(), &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, key.size());
    } else if (peer.ss_family == AF_INET && peer_len >= sizeof(sockaddr_in)) {
        key[10] = key[11] = 0xff;
        memcpy(key.data() + 12, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
    }
    return key;
}

std::string address_text(const ConnSlot::Address &key) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(key.data())))
        inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, key.data(), text, sizeof text);
    return text;
}

} // namespace

bool run_middlewares(tul_serv_req *req, tul_serv_res *res) { return run_chain(server().middlewares, req, res); }

bool run_head_middlewares(tul_serv_req *req, tul_serv_res *res) {
    return run_chain(server().head_middlewares, req, res);
}

// Gives one place back to the total and to the address. An entry that falls to zero is erased, so
// the map does not keep addresses without open connections.
ConnSlot::~ConnSlot() {
    ConnLimits &limits = server().limits;
    std::lock_guard<std::mutex> guard(limits.lock);
    --limits.open;
    auto at = limits.per_address.find(address_);
    if (at != limits.per_address.end() && --at->second == 0)
        limits.per_address.erase(at);
}

// The returned slot stands for one counted connection and its destructor ends the count, so it
// must live as long as the connection. Limits are checked and counters raised under one lock, or
// two accepts could both take the last place.
std::unique_ptr<ConnSlot> admit(const sockaddr_storage &peer, socklen_t peer_len) {
    Server &s = server();
    ConnLimits &limits = s.limits;
    const ConnSlot::Address key = address_of(peer, peer_len);
    std::lock_guard<std::mutex> guard(limits.lock);
    // Looked up with find, since operator[] would leave an entry behind for an address that is
    // then refused.
    auto at = limits.per_address.find(key);
    const uint32_t from_address = at != limits.per_address.end() ? at->second : 0;
    if (limits.open < s.max_connections && from_address < s.max_connections_per_address) {
        std::unique_ptr<ConnSlot> slot(new (std::nothrow) ConnSlot(key));
        if (!slot)
            return nullptr;
        try {
            ++limits.per_address[key];
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        ++limits.open;
        return slot;
    }
    // One line a second at most: a client that keeps trying does not fill
    // the log.
    ++limits.refused;
    // The counter covers refusals from all addresses since the last line. With refusals at 5000,
    // 5400, 5900 and 6000 ms, the first is logged at once, the next two only count, and the last
    // logs 3 refused.
    const int64_t now = tul_network_now_ms();
    if (limits.reported_ms == 0 || now - limits.reported_ms >= 1000) {
        if (from_address >= s.max_connections_per_address)
            tul_log_warning(kTag, "Connection from %s refused: %u connections from that address (%llu refused)\n",
                            address_text(key).c_str(), from_address, static_cast<unsigned long long>(limits.refused));
        else
            tul_log_warning(kTag, "Connection from %s refused: %u connections open (%llu refused)\n",
                            address_text(key).c_str(), limits.open, static_cast<unsigned long long>(limits.refused));
        limits.refused = 0;
        limits.reported_ms = now;
    }
    return nullptr;
}

} // namespace tul::serv

using tul::serv::server;

extern "C" {

// The route is allocated on its own, so its address stays the same when the vector grows; the
// router keeps that raw pointer and match hands it back. The pattern is not copied and must
// outlive the server. A null argument or an unknown method code is ignored without a log line.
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

// Works like the REST registration but with the topic codes: code 1 gives bit 4 here, where a REST
// route would get bit 2.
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
    tul::serv::append_middleware(&server().middlewares, name, middleware);
}

void tul_serv_add_head_middleware(const char *name, tul_serv_middleware middleware) {
    tul::serv::append_middleware(&server().head_middlewares, name, middleware);
}

// Walks the links rather than the nodes, so removing the first node also updates the head. Only
// the first match, ignoring case, goes, and the head middlewares are not searched. The node is
// freed at once without a lock, so no request may be walking the chain.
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

// Read when tul_serv_start creates the socket; a later change does not affect a socket that is
// already listening.
void tul_serv_set_loopback_only(bool loopback_only) { tul::serv::server().loopback_only = loopback_only; }

bool tul_serv_start(uint16_t port, bool background) {
    using namespace tul::serv;
    Server &s = server();
    if (s.started.load()) {
        tul_log_error(kTag, "The server is already started\n");
        return false;
    }
    // Without this, writing to a connection that the peer has closed could end the process by
    // signal instead of returning EPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (!compile_all())
        return false;
    // The parser keeps this limit process-wide and gets it only here or in the test setup, so a
    // head limit set later does not reach it.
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
    int fd = s.loopback_only ? tul_network_new_loopback_server_socket(port, true)
                             : tul_network_new_server_socket(port, true);
    if (fd < 0)
        return fail(http_loop, ws_loop);
    if (!tul_network_loop_add_server(http_loop, fd, nullptr, http_on_accept)) {
        close(fd);
        return fail(http_loop, ws_loop);
    }
    // With port 0 the kernel picks the port, so the real one is read back for tul_serv_port.
    struct sockaddr_in6 bound {};
    socklen_t bound_len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &bound_len) == 0)
        s.port.store(ntohs(bound.sin6_port));
    // Both loops are published before the workers and the loops run, so that code on those threads
    // can find them. The HTTP loop runs last, when the workers and the WebSocket loop are already
    // up.
    s.http_loop.store(http_loop);
    s.ws_loop.store(ws_loop);
    if (!workers_start() || !tul_network_loop_run(ws_loop, true)) {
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
    // A limit of 3000000000 is stored as 2147483647. Unlike the head limit, a body limit of 0 is
    // kept as 0.
    s.max_body = max_body < INT32_MAX ? max_body : INT32_MAX;
}

void tul_serv_set_max_target(uint32_t max_target) { server().max_target = max_target > 0 ? max_target : 1; }

// Changes routes already registered with exactly this method code and pattern text, duplicates
// included. Call it after adding the route; a pair that matches nothing is ignored.
void tul_serv_set_rest_route_max_body(uint32_t method, const char *pattern, uint64_t max_body) {
    if (pattern == nullptr)
        return;
    for (auto &route : server().rest_routes)
        if (route->method == method && strcmp(route->pattern, pattern) == 0)
            route->max_body = max_body < INT32_MAX ? max_body : INT32_MAX;
}

// Zero is raised to 1, because admit requires a count below the limit and would otherwise refuse
// everyone. Lowering a limit closes no open connection; it only counts for the next admit.
void tul_serv_set_connection_limits(uint32_t total, uint32_t per_address) {
    tul::serv::Server &s = server();
    s.max_connections = total > 0 ? total : 1;
    s.max_connections_per_address = per_address > 0 ? per_address : 1;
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

// Does the part of tul_serv_start that needs no socket, loop or worker. It also marks the server
// as started, so a later tul_serv_start is refused.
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
    // An address longer than the storage is ignored as a whole rather than cut, which leaves the
    // peer zeroed.
    if (peer != nullptr && peer_len <= sizeof test->conn.peer) {
        memcpy(&test->conn.peer, peer, peer_len);
        test->conn.peer_len = peer_len;
    }
    return test;
}

// True means that the connection would stay open for more bytes. Close and Drain look the same to
// the caller.
bool tul_serv_test_conn_feed(void *conn, uint8_t *bytes, size_t len) {
    auto *test = static_cast<tul::serv::TestConn *>(conn);
    if (test == nullptr)
        return false;
    switch (test->http.feed(&test->conn, bytes, len)) {
    case tul::serv::HttpConn::Outcome::Keep: return true;
    case tul::serv::HttpConn::Outcome::Close:
    case tul::serv::HttpConn::Outcome::Drain: return false;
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

// The pointer must come from tul_serv_test_conn_new, as the void pointer carries no type to check;
// null does nothing.
void tul_serv_test_conn_free(void *conn) { delete static_cast<tul::serv::TestConn *>(conn); }

uint32_t tul_serv_test_method_bit(bool ws, uint32_t code) {
    return ws ? tul::serv::ws_method_bit(code) : tul::serv::rest_method_bit(code);
}

tul_ws_message_cb tul_serv_test_ws_callback(void) { return tul::serv::ws_topic_message; }

} // extern "C"
