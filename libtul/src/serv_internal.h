#pragma once

// State and entry points that the parts of the server share.
#include "serv_router.h"

#include <libtul/network.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tul::serv {

struct RestRoute {
    uint32_t method;
    const char *pattern;
    bool json;
    tul_serv_handler handler;
    uint64_t max_body = 0; // 0: the server's limit
    bool on_loop = false; // the handler runs on the HTTP loop thread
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

// One admitted connection of a client address; leaving the scope gives
// the place back.
class ConnSlot {
  public:
    using Address = std::array<uint8_t, 16>;
    explicit ConnSlot(const Address &address) : address_(address) {}
    ~ConnSlot();
    ConnSlot(const ConnSlot &) = delete;
    ConnSlot &operator=(const ConnSlot &) = delete;

  private:
    Address address_;
};

// Counts the open connections, in total and per client address; HTTP and
// upgraded ones alike.
struct ConnLimits {
    std::mutex lock;
    uint32_t open = 0;
    std::map<ConnSlot::Address, uint32_t> per_address;
    uint64_t refused = 0; // since the last report
    int64_t reported_ms = 0;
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
    MiddlewareNode *head_middlewares = nullptr;
    tul_serv_fallback fallback = nullptr;
    uint32_t max_head = 64 * 1024;
    uint32_t max_target = 8 * 1024;
    uint64_t max_body = 1024 * 1024;
    uint32_t max_connections = 128;
    uint32_t max_connections_per_address = 32;
    ConnLimits limits;
    int64_t request_timeout_ms = 30000;
    std::atomic<uint16_t> port{0};
    uint32_t worker_threads = 4;
    uint32_t worker_queue = 64;
    bool loopback_only = false;
};

class HttpConn;

// A routed request on its way through a worker: it owns copies of the
// request's bytes, and the response the handler fills.
struct Job {
    HttpConn *http = nullptr; // null once the connection is gone; loop thread only
    tul_network_loop *loop = nullptr;
    const RestRoute *route = nullptr;
    std::vector<char> bytes;
    std::string chunked;
    std::vector<tul_kv_pair> headers, query, cookies, params;
    tul_serv_req req{};
    tul_serv_res res{};
    bool keep_alive = false;
    bool head_only = false;
    ~Job();
};

// Starts the worker threads of the settings (none for 0 threads).
bool workers_start();
// Whether routed requests go to the workers.
bool workers_running();
// Queues the job for a worker; false (and a log line) when the queue is full.
bool workers_submit(const std::shared_ptr<Job> &job);
// On the loop thread: the worker is done with the job.
void job_done(const std::shared_ptr<Job> &job);

Server &server();

// Runs the middlewares in order; false as soon as one stops the chain.
bool run_middlewares(tul_serv_req *req, tul_serv_res *res);
bool run_head_middlewares(tul_serv_req *req, tul_serv_res *res);

// A place for a new connection from that peer, or null (and a log line)
// when the limits are reached.
std::unique_ptr<ConnSlot> admit(const struct sockaddr_storage &peer, socklen_t peer_len);

// Response records: preset for a request, turned into an error page, sent.
void res_preset(tul_serv_res *res);
void res_release(tul_serv_res *res);
void res_error(tul_serv_res *res, int32_t status);
// head_only: status and headers (with the body's length) but no body.
// Queued on the connection's send queue (written at once as far as the
// socket takes it); a raw body and the JSON text go without a copy.
bool res_send(tul_network_conn *conn, tul_serv_res *res, bool keep_alive, bool head_only);

// HTTP connections of the HTTP loop.
bool http_on_accept(tul_network_conn *listener, tul_network_conn *conn);

// The message callback of every upgraded connection: topic messages.
void ws_topic_message(tul_ws *ws, tul_network_conn *conn, tul_ws_msg *msg);
bool ws_on_data(tul_network_conn *conn, uint8_t *bytes, size_t len);
void ws_on_close(tul_network_conn *conn);
// Releases an upgraded connection's state and its place (user_data).
void ws_release(tul_ws *ws);

} // namespace tul::serv
