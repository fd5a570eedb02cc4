#pragma once

// State and entry points that the parts of the server share.
#include "serv_router.h"

#include <libtul/network.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tul::serv {

struct RestRoute {
    uint32_t method;
    const char *pattern;
    bool json;
    tul_serv_handler handler;
};

struct WsRoute {
    uint32_t method;
    const char *pattern;
    bool json;
    tul_serv_ws_handler handler;
};

struct MiddlewareNode {
    const char *name;
    tul_serv_middleware function;
    MiddlewareNode *next;
};

struct Server {
    std::atomic<tul_network_loop *> http_loop{nullptr};
    std::atomic<tul_network_loop *> ws_loop{nullptr};
    std::unique_ptr<Router> rest;
    std::unique_ptr<Router> ws;
    std::vector<std::unique_ptr<RestRoute>> rest_routes;
    std::vector<std::unique_ptr<WsRoute>> ws_routes;
    std::atomic<bool> started{false};
    MiddlewareNode *middlewares = nullptr;
    tul_serv_fallback fallback = nullptr;
    uint32_t max_head = 64 * 1024;
    uint64_t max_body = 128ull * 1024 * 1024;
    int64_t request_timeout_ms = 30000;
    std::atomic<uint16_t> port{0};
};

Server &server();

// Runs the middlewares in order; false as soon as one stops the chain.
bool run_middlewares(tul_serv_req *req, tul_serv_res *res);

// Response records: preset for a request, turned into an error page, sent.
void res_preset(tul_serv_res *res);
void res_release(tul_serv_res *res);
void res_error(tul_serv_res *res, int32_t status);
// head_only: status and headers (with the body's length) but no body.
bool res_send(int fd, tul_serv_res *res, bool keep_alive, bool head_only);

// HTTP connections of the HTTP loop.
bool http_on_accept(tul_network_conn *listener, tul_network_conn *conn);

// The message callback of every upgraded connection: topic messages.
void ws_topic_message(tul_ws *ws, tul_network_conn *conn, tul_ws_msg *msg);
bool ws_on_data(tul_network_conn *conn, uint8_t *bytes, size_t len);
void ws_on_close(tul_network_conn *conn);

} // namespace tul::serv
