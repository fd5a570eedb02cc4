#pragma once

// The embedded HTTP/1.1 and WebSocket server: one per process. Register
// routes and middlewares first, then call tul_serv_start.
#include <libtul/export.h>
#include <libtul/types.h>

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

TUL_BEGIN_DECLS

// Method codes of REST routes and requests.
enum tul_serv_method {
    TUL_SERV_METHOD_OTHER = 0, // HEAD, OPTIONS, ...
    TUL_SERV_GET = 1,
    TUL_SERV_PUT = 2,
    TUL_SERV_POST = 3,
    TUL_SERV_DELETE = 4,
};

// Method codes of topic messages and WebSocket routes.
enum tul_serv_ws_method {
    TUL_SERV_WS_CREATE = 1,
    TUL_SERV_WS_READ = 2,
    TUL_SERV_WS_UPDATE = 3,
    TUL_SERV_WS_DELETE = 4,
};

// Slices point into the connection's receive buffer and are valid during
// the handler call only.
typedef struct tul_serv_req {
    uint32_t method;
    tul_str path; // without the query and one trailing "/"
    tul_kv_pair_array params; // slug name -> percent-decoded value
    tul_kv_pair_array query; // values percent-decoded
    tul_kv_pair_array headers; // as received; look up with tul_type_kv_pair_get_string
    tul_kv_pair_array cookies;
    tul_str body;
    json_object *json; // parsed body when the route asked for it; owned by the server
    // The client's socket address (peer_len 0 when unknown).
    struct sockaddr_storage peer;
    socklen_t peer_len;
    tul_str raw_path; // the path as received (with its trailing "/", if any)
} tul_serv_req;

typedef struct tul_serv_res {
    int32_t status;
    json_object *json; // the body unless a raw body is set
    tul_str body; // raw "text/html" body, malloc()ed; the server releases it
    json_object *headers; // array of [name, value] pairs
} tul_serv_res;

// A text field counts as set when both pointer and length are non-zero.
typedef struct tul_serv_cookie {
    tul_str name;
    tul_str value;
    tul_str domain;
    tul_str path;
    tul_str same_site;
    int64_t expires; // UNIX time, emitted when > 0
    int64_t max_age; // emitted when >= -1
    uint8_t secure;
    uint8_t http_only;
} tul_serv_cookie;

typedef void (*tul_serv_handler)(tul_serv_req *req, tul_serv_res *res);
// false stops the chain; the response goes out as the middleware left it.
typedef bool (*tul_serv_middleware)(tul_serv_req *req, tul_serv_res *res);

typedef struct tul_serv_ws_req {
    uint32_t method;
    uint32_t result;
    tul_str topic;
    uint8_t text; // 1 when the message came in a text frame
    const uint8_t *payload;
    uint64_t payload_len;
    json_object *json; // parsed payload when the route asked for it; owned by the server
} tul_serv_ws_req;

// A reply is sent only when the handler sets send. Its data is the owned
// data (released by the server), else the borrowed data, else the JSON.
typedef struct tul_serv_ws_res {
    uint8_t send;
    uint32_t method;
    uint32_t result;
    tul_str topic;
    uint8_t *data; // malloc()ed
    const uint8_t *borrowed;
    uint32_t len;
    json_object *json;
} tul_serv_ws_res;

typedef void (*tul_serv_ws_handler)(tul_serv_ws_req *req, tul_serv_ws_res *res);

// Patterns are kept by pointer. Slugs: "{name}" is one segment,
// "{name:regex}" a PCRE expression. The first registered match wins.
TUL_API void tul_serv_add_rest_route(uint32_t method, const char *pattern, bool json, tul_serv_handler handler);
TUL_API void tul_serv_add_ws_route(uint32_t method, const char *pattern, bool json, tul_serv_ws_handler handler);
// The name is kept by pointer.
TUL_API void tul_serv_add_middleware(const char *name, tul_serv_middleware middleware);
TUL_API void tul_serv_remove_middleware(const char *name);
// Runs as soon as a request's head is complete, before its body is read
// (query, params, body and json are not filled in yet) and before the
// route's own middlewares; false refuses the request as the middleware left
// the response, and a body that would follow is never read. Upgrades do
// not pass here: their middlewares run as usual.
TUL_API void tul_serv_add_head_middleware(const char *name, tul_serv_middleware middleware);
// Answers the GET and HEAD requests that no route matches (a HEAD comes
// with method GET and its answer goes out without the body), without the
// middlewares. False: the error page of the status the fallback set.
typedef bool (*tul_serv_fallback)(tul_serv_req *req, tul_serv_res *res);
TUL_API void tul_serv_set_fallback(tul_serv_fallback fallback);

// Port 0 lets the kernel choose (see tul_serv_port). Without background
// the HTTP loop runs on the calling thread and this returns when it ends.
TUL_API bool tul_serv_start(uint16_t port, bool background);
// The port the server listens on, 0 before the start.
TUL_API uint16_t tul_serv_port(void);

// The settings below are read at the start and by the loop: call them
// before the start.
// Listen on 127.0.0.1 only, for servers whose clients are this machine's
// own programs (default: every address).
TUL_API void tul_serv_set_loopback_only(bool loopback_only);
// A request whose head is larger is answered 431, one whose body is larger
// than its route takes 413, and the connection is closed. Defaults: 64 KiB
// head, 1 MiB body (a route may take more, see below).
TUL_API void tul_serv_set_request_limits(uint32_t max_head, uint64_t max_body);
// A longer request target is answered 414 (default 8 KiB).
TUL_API void tul_serv_set_max_target(uint32_t max_target);
// The largest body the routes of that method and pattern (the same text
// as registered) take, in place of the server's limit. Bodies are held in
// memory whole: a route that takes more than a few MiB streams instead.
TUL_API void tul_serv_set_rest_route_max_body(uint32_t method, const char *pattern, uint64_t max_body);
// Where REST handlers run: the middlewares and the handler of a routed
// request run on one of threads worker threads, while the HTTP loop goes on
// parsing, routing and writing; a connection has one request in a handler
// at a time and gets its answers in request order. At most queue requests
// wait for a worker: past that a request is answered 503 (with a log line).
// 0 threads: every handler runs on the HTTP loop. Defaults: 4 threads, a
// queue of 64.
TUL_API void tul_serv_set_workers(uint32_t threads, uint32_t queue);
// Keeps the handler of that route (method and pattern as registered) on the
// HTTP loop thread: for handlers that share state with others without a
// lock, or that are too short to be worth the hand-over.
TUL_API void tul_serv_set_rest_route_on_loop(uint32_t method, const char *pattern, bool on_loop);
// Connections beyond these, in total or from one client address, are
// refused with 503 as they are accepted (defaults 128 and 32).
TUL_API void tul_serv_set_connection_limits(uint32_t total, uint32_t per_address);
// A connection that sends nothing for this long, or whose request head is
// not complete this long after it began, is closed (default 30000 ms).
TUL_API void tul_serv_set_request_timeout_ms(int64_t ms);
// Whether the request came from this machine (127.0.0.0/8, ::1, or an
// IPv4-mapped loopback address).
TUL_API bool tul_serv_req_is_local(const tul_serv_req *req);

TUL_API void tul_serv_res_add_header(tul_serv_res *res, tul_str name, tul_str value);
TUL_API void tul_serv_cookie_init(tul_serv_cookie *cookie);
TUL_API void tul_serv_res_set_cookie(tul_serv_res *res, const tul_serv_cookie *cookie);
TUL_API const char *tul_serv_http_result_str(int32_t status);

// Sends one topic message to every WebSocket client.
TUL_API void tul_serv_ws_broadcast_data(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                        const void *bytes, uint64_t len);
TUL_API void tul_serv_ws_broadcast_and_free_data(uint32_t method, uint32_t result, const char *topic,
                                                 size_t topic_len, void *bytes, uint64_t len);
// Payload: the compact JSON text; one reference of the object is released.
TUL_API void tul_serv_ws_broadcast_json(uint32_t method, uint32_t result, const char *topic, size_t topic_len,
                                        json_object *json);

TUL_END_DECLS
