// tul-demo-server PORT [options]: the base library's HTTP/WebSocket server
// with routes of every shape the controller uses. Port 0 lets the kernel
// choose; the port is printed as "listening on port N" once serving.
//
//   --ws-max-message N      largest WebSocket message accepted
//   --write-timeout-ms N    how long a write waits for a client that does not read
//   --request-timeout-ms N  idle and half-sent requests
//   --max-head N --max-body N --max-target N
//   --max-connections N --max-connections-per-address N
//   --ws-send-queue N       bytes a WebSocket client may have waiting
//   --workers N --worker-queue N  REST handler threads and the requests that may wait for them
//   --log LEVEL             E, W, I or D (default W), to standard output
#include <libtul/crypto.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>
#include <libtul/network.h>
#include <libtul/serv.h>
#include <libtul/ws.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Route patterns are kept by pointer for the life of the process.
#define TICKET_ID "{id:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|-?\\d{1,19}}"
// Runs a small HTTP and WebSocket server whose handlers return predictable answers, so that a
// client can check routing, parsing, cookies, limits, concurrency and broadcasts. The main
// function reads the options, hands the limits to the library, registers the routes and starts the
// server, then waits for SIGINT or SIGTERM. REST handlers fill the JSON object or the raw body of
// their response, while WebSocket handlers must also set the send flag to get a reply out. A guard
// in front of the secure paths compares a cookie with the fixed token that the login route hands
// out. The handlers share one counter, which tells a client whether a guarded handler really ran.
constexpr const char *kTicketStateRoute = "/apiv1/ticket/" TICKET_ID "/state";
constexpr const char *kTicketRoute = "/apiv1/ticket/" TICKET_ID;
constexpr const char *kToken = "demo-token-0123456789";

// Raised by on_secure and reported by on_stats: a client that was refused can read it before and
// after to see that the handler was not reached. It is atomic because REST handlers run on several
// worker threads.
std::atomic<int> g_secure_calls{0};

// Copies by length, without relying on a terminating zero. A null pointer or a length of zero or
// less gives an empty string.
std::string text(const tul_str &s) { return s.ptr != nullptr && s.len > 0 ? std::string(s.ptr, s.len) : ""; }

// Adding a key that is already in a json-c object replaces its value, so when the array holds a
// key twice the later pair is the one shown. Values pass through c_str() and therefore end at
// their first zero byte.
json_object *pairs_object(const tul_kv_pair_array &pairs) {
    json_object *object = json_object_new_object();
    for (uint32_t i = 0; i < pairs.count; ++i)
        json_object_object_add(object, text(pairs.pairs[i].key).c_str(),
                               json_object_new_string(text(pairs.pairs[i].value).c_str()));
    return object;
}

// The response's object takes over the caller's reference to value, so the caller must not release
// it afterwards.
void set(tul_serv_res *res, const char *key, json_object *value) { json_object_object_add(res->json, key, value); }

std::string param(tul_serv_req *req, const char *name) {
    tul_str value;
    tul_type_kv_pair_get_string(&value, &req->params, name);
    return text(value);
}

void on_root(tul_serv_req *req, tul_serv_res *res) { set(res, "path", json_object_new_string(text(req->path).c_str())); }

void on_hello(tul_serv_req *, tul_serv_res *res) { set(res, "hello", json_object_new_string("world")); }

void on_input(tul_serv_req *req, tul_serv_res *res) {
    set(res, "route", json_object_new_string("input"));
    set(res, "id", json_object_new_string(param(req, "id").c_str()));
}

void on_user(tul_serv_req *req, tul_serv_res *res) {
    set(res, "route", json_object_new_string("user"));
    set(res, "id", json_object_new_string(param(req, "id").c_str()));
}

void on_ticket_state(tul_serv_req *req, tul_serv_res *res) {
    set(res, "route", json_object_new_string("ticket_state"));
    set(res, "id", json_object_new_string(param(req, "id").c_str()));
}

void on_ticket(tul_serv_req *req, tul_serv_res *res) {
    set(res, "route", json_object_new_string("ticket"));
    set(res, "id", json_object_new_string(param(req, "id").c_str()));
}

void on_echo(tul_serv_req *req, tul_serv_res *res) {
    if (req->json != nullptr) {
        // The object the response came with is released before its pointer is overwritten, or it
        // would leak. json_object_get then takes a further reference, so the response holds one of
        // its own beside the request's.
        json_object_put(res->json);
        res->json = json_object_get(req->json);
    } else {
        set(res, "parsed", json_object_new_boolean(false));
    }
}

void on_login(tul_serv_req *, tul_serv_res *res) {
    tul_serv_cookie cookie;
    tul_serv_cookie_init(&cookie);
    tul_type_str_new(&cookie.name, "acs_token", -1);
    tul_type_str_new(&cookie.value, "stale", -1);
    tul_type_str_new(&cookie.path, "/", -1);
    tul_serv_res_set_cookie(res, &cookie);
    // The second one replaces the first.
    tul_type_str_new(&cookie.value, kToken, -1);
    // The same cookie name is set twice on purpose, first with a stale value and then with the
    // token auth compares against, so a client that ends up with the stale one is refused on the
    // secure paths.
    tul_serv_res_set_cookie(res, &cookie);
    tul_serv_cookie other;
    tul_serv_cookie_init(&other);
    // This name starts with the whole of acs_token, so a lookup that matched by prefix would mix
    // up the two cookies.
    tul_type_str_new(&other.name, "acs_token_hint", -1);
    tul_type_str_new(&other.value, "1", -1);
    other.max_age = 60;
    other.http_only = 1;
    tul_serv_res_set_cookie(res, &other);
    set(res, "role", json_object_new_int(100));
}

void on_secure(tul_serv_req *, tul_serv_res *res) {
    ++g_secure_calls;
    set(res, "secret", json_object_new_boolean(true));
}

void on_stats(tul_serv_req *req, tul_serv_res *res) {
    set(res, "secure_calls", json_object_new_int(g_secure_calls.load()));
    set(res, "local", json_object_new_boolean(tul_serv_req_is_local(req)));
}

void on_request(tul_serv_req *req, tul_serv_res *res) {
    set(res, "method", json_object_new_int(static_cast<int>(req->method)));
    set(res, "path", json_object_new_string(text(req->path).c_str()));
    set(res, "query", pairs_object(req->query));
    set(res, "cookies", pairs_object(req->cookies));
    set(res, "params", pairs_object(req->params));
    set(res, "body_length", json_object_new_int(req->body.len));
}

void on_upload(tul_serv_req *req, tul_serv_res *res) {
    uint8_t digest[32];
    // An empty body may come with a null pointer, so the hash is given the address of an empty
    // string and a length of zero.
    const void *bytes = req->body.ptr != nullptr ? req->body.ptr : "";
    tul_crypto_sha256(bytes, static_cast<size_t>(req->body.len > 0 ? req->body.len : 0), digest);
    // Two digits for each of the 32 bytes plus the terminating zero. Each snprintf writes its own
    // zero at the third place, which the next pair overwrites: byte 0 fills places 0 and 1, byte
    // 31 fills 62 and 63, and the last zero lands at 64.
    char hex[65];
    for (int i = 0; i < 32; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    set(res, "size", json_object_new_int64(req->body.len));
    set(res, "sha256", json_object_new_string(hex));
}

void on_big(tul_serv_req *req, tul_serv_res *res) {
    const long size = std::strtol(param(req, "size").c_str(), nullptr, 10);
    // The route lets through digits alone, but zero and huge numbers still match it. 67108864 is
    // the largest size served and 67108865 gets a 400. The bound also keeps the later cast to a
    // 32-bit length from overflowing.
    if (size <= 0 || size > 64 * 1024 * 1024) {
        res->status = 400;
        return;
    }
    char *body = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (body == nullptr) {
        res->status = 500;
        return;
    }
    memset(body, 'x', static_cast<size_t>(size));
    // The buffer is handed over in the response and not freed here.
    res->body = tul_str{body, static_cast<int32_t>(size)};
}

void on_header(tul_serv_req *, tul_serv_res *res) {
    tul_str name, value;
    tul_serv_res_add_header(res, *tul_type_str_new(&name, "Content-Type", -1),
                            *tul_type_str_new(&value, "application/vnd.demo+json", -1));
    set(res, "custom", json_object_new_boolean(true));
}

// Holds its handler for the time asked, then says when it ran: requests
// that overlap show it in their start and end.
void on_sleep(tul_serv_req *req, tul_serv_res *res) {
    const long ms = std::strtol(param(req, "ms").c_str(), nullptr, 10);
    // The steady clock does not jump when the system time is set, so the stamps of requests to the
    // same process can be compared with one another.
    const auto started = std::chrono::steady_clock::now();
    // A time of 60000 ms or more is not shortened to the limit but skipped, so the handler answers
    // at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 && ms < 60000 ? ms : 0));
    auto stamp = [](std::chrono::steady_clock::time_point at) {
        return json_object_new_int64(
            std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
    };
    set(res, "slept", json_object_new_int64(ms));
    set(res, "started_us", stamp(started));
    set(res, "ended_us", stamp(std::chrono::steady_clock::now()));
    tul_str tag;
    tul_type_kv_pair_get_string(&tag, &req->query, "tag");
    set(res, "tag", json_object_new_string(text(tag).c_str()));
}

void on_method(tul_serv_req *req, tul_serv_res *res) {
    set(res, "method", json_object_new_int(static_cast<int>(req->method)));
}

// Each message: "<thread>:<sequence>:" padded with the thread's letter, so
// that a client can tell a torn or interleaved frame.
void broadcast_batch(int thread, int count, int size, const std::string &topic, int pause_us = 0) {
    for (int seq = 0; seq < count; ++seq) {
        // The pause falls between messages, not before the first: three messages with a pause of
        // 1000 take at least 2000 microseconds.
        if (pause_us > 0 && seq > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        std::string payload = std::to_string(thread) + ":" + std::to_string(seq) + ":";
        // Thread 1, message 0 and size 16 give "1:0:" followed by twelve letters b. A prefix that
        // is already as long as size is sent whole, not cut, and from thread 26 on the letters
        // start again at a.
        if (static_cast<int>(payload.size()) < size)
            payload.append(static_cast<size_t>(size) - payload.size(), static_cast<char>('a' + thread % 26));
        tul_serv_ws_broadcast_data(TUL_SERV_WS_UPDATE, 0xff, topic.data(), topic.size(), payload.data(),
                                   payload.size());
    }
}

// The fallback stands in for a key that is absent. A key present with a JSON null yields 0
// instead, since json-c reads a null object as 0.
int64_t get_int(json_object *object, const char *key, int64_t fallback) {
    json_object *member = nullptr;
    return json_object_object_get_ex(object, key, &member) ? json_object_get_int64(member) : fallback;
}

void on_broadcast(tul_serv_req *req, tul_serv_res *res) {
    json_object *topic_value = nullptr;
    std::string topic = json_object_object_get_ex(req->json, "topic", &topic_value)
                            ? json_object_get_string(topic_value)
                            : "/v1/test";
    const int count = static_cast<int>(get_int(req->json, "count", 1));
    const int size = static_cast<int>(get_int(req->json, "size", 16));
    const int threads = static_cast<int>(get_int(req->json, "threads", 1));
    const int pause_us = static_cast<int>(get_int(req->json, "pause_us", 0));
    // A count of one or less sends from the handler's own thread and starts no others.
    if (threads <= 1) {
        broadcast_batch(0, count, size, topic, pause_us);
    } else {
        std::vector<std::thread> workers;
        // std::thread copies the topic for each worker. The pause has to be passed too, because
        // default arguments do not apply when a function is called through a pointer.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(broadcast_batch, t, count, size, topic, pause_us);
        // Joining first means the answer goes out after the broadcast calls have returned, and a
        // std::thread destroyed while still joinable would end the process. Four threads with a
        // count of 10 report 40 sent.
        for (auto &worker : workers)
            worker.join();
    }
    set(res, "sent", json_object_new_int(count * (threads > 1 ? threads : 1)));
}

// Returns true to let the request go on, and false once the refusal has been written into the
// response. The paths are compared by prefix, so /apiv1/secure/upload is guarded and /apiv1/stats
// is not, and a new route under either prefix is guarded without further work.
bool auth(tul_serv_req *req, tul_serv_res *res) {
    const std::string path = text(req->path);
    if (path.rfind("/apiv1/secure", 0) != 0 && path.rfind("/ws/secure", 0) != 0)
        return true;
    tul_str token;
    tul_type_kv_pair_get_string(&token, &req->cookies, "acs_token");
    if (text(token) == kToken)
        return true;
    res->status = 401;
    set(res, "err", json_object_new_int(15));
    set(res, "info", json_object_new_string("Not authorized"));
    return false;
}

void ws_echo(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    // The reply points at the request's own bytes instead of a copy, so binary payloads and zero
    // bytes come back unchanged.
    res->borrowed = req->payload;
    res->len = static_cast<uint32_t>(req->payload_len);
    res->send = 1;
}

void ws_scenarios(tul_serv_ws_req *, tul_serv_ws_res *res) {
    json_object_object_add(res->json, "scenarios", json_object_new_array());
    res->send = 1;
}

void ws_json(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    // The same exchange of references as in on_echo: drop the prepared object, then share the
    // request's.
    json_object_put(res->json);
    res->json = json_object_get(req->json);
    res->send = 1;
}

void ws_big(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    // The payload is bytes with a length, while strtol needs a terminated string, hence the copy.
    std::string digits(reinterpret_cast<const char *>(req->payload), req->payload_len);
    const long size = std::strtol(digits.c_str(), nullptr, 10);
    // Text that is no number parses as 0 and ends here with the send flag untouched, as does a
    // size above 16 MiB.
    if (size <= 0 || size > 16 * 1024 * 1024)
        return;
    res->data = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (res->data == nullptr)
        return;
    // The digits repeat every ten bytes, so a lost or shifted piece shows up: a size of 12 gives
    // 012345678901.
    for (long i = 0; i < size; ++i)
        res->data[i] = static_cast<uint8_t>('0' + i % 10);
    res->len = static_cast<uint32_t>(size);
    res->send = 1;
}

void ws_apb(tul_serv_ws_req *, tul_serv_ws_res *res) {
    // The array is static because the response keeps a pointer to it after this function has
    // returned. The length of 3 leaves out the terminating zero.
    static const char kTopic[] = "apb";
    res->topic = tul_str{kTopic, 3};
    json_object_object_add(res->json, "enabled", json_object_new_boolean(false));
    res->send = 1;
}

void ws_broadcast(tul_serv_ws_req *req, tul_serv_ws_res *res) {
    broadcast_batch(0, static_cast<int>(get_int(req->json, "count", 1)), static_cast<int>(get_int(req->json, "size", 16)),
                    "/v1/test");
    res->send = 1;
}

// Must run before the server starts serving. Handlers that read req->json are registered with true
// as the third argument, and those that work on the raw body or payload with false. The calls that
// move a route to the loop thread or change its body limit name it by the same method and pattern
// it was added with, so both places have to be changed together.
void register_routes() {
    tul_serv_add_rest_route(TUL_SERV_GET, "/", false, on_root);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/hello", false, on_hello);
    // The same answer from the loop thread, as a handler that needs no
    // database nor other daemon may be run: no hand-over to a worker.
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/loop/hello", false, on_hello);
    tul_serv_set_rest_route_on_loop(TUL_SERV_GET, "/apiv1/loop/hello", true);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/hal/input/{id:\\d+}", false, on_input);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/user/{id:-?\\d{1,19}}", false, on_user);
    tul_serv_add_rest_route(TUL_SERV_GET, kTicketStateRoute, false, on_ticket_state);
    tul_serv_add_rest_route(TUL_SERV_GET, kTicketRoute, false, on_ticket);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/echo", true, on_echo);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/echo", true, on_echo);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/auth/login", true, on_login);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/secure/data", false, on_secure);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/stats", false, on_stats);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/request/{name}", false, on_request);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/request", false, on_request);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/upload", false, on_upload);
    // A route that takes more than the server's limit.
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/upload/large", false, on_upload);
    // 32 MiB for this route, against the 1 MiB main sets for the server unless --max-body says
    // otherwise. The handler is the same as for the smaller upload, so the limit is the sole
    // difference.
    tul_serv_set_rest_route_max_body(TUL_SERV_POST, "/apiv1/upload/large", 32 * 1024 * 1024);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/secure/upload", false, on_upload);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/big/{size:\\d+}", false, on_big);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/header", false, on_header);
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/sleep/{ms:\\d+}", false, on_sleep);
    // The same handler kept on the loop thread: it holds up every other
    // request while it runs.
    tul_serv_add_rest_route(TUL_SERV_GET, "/apiv1/loop/sleep/{ms:\\d+}", false, on_sleep);
    tul_serv_set_rest_route_on_loop(TUL_SERV_GET, "/apiv1/loop/sleep/{ms:\\d+}", true);
    tul_serv_add_rest_route(TUL_SERV_POST, "/apiv1/broadcast", true, on_broadcast);
    for (uint32_t method : {TUL_SERV_GET, TUL_SERV_PUT, TUL_SERV_POST, TUL_SERV_DELETE})
        tul_serv_add_rest_route(method, "/apiv1/method", false, on_method);

    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/echo", false, ws_echo);
    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/scenario/all", false, ws_scenarios);
    tul_serv_add_ws_route(TUL_SERV_WS_CREATE, "/v1/json", true, ws_json);
    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/big", false, ws_big);
    tul_serv_add_ws_route(TUL_SERV_WS_READ, "/v1/apb/global", false, ws_apb);
    tul_serv_add_ws_route(TUL_SERV_WS_UPDATE, "/v1/broadcast", true, ws_broadcast);

    // The guard refuses before a body is read, as the controller's does;
    // upgrades meet it as a middleware.
    tul_serv_add_head_middleware("auth", auth);
    tul_serv_add_middleware("auth", auth);
}

// Accepts a value when the whole text is one decimal number: "12" passes, while "12x" fails on the
// rest and an empty text fails because nothing was read. Negative numbers pass, so callers check
// the range themselves.
bool number(const char *value, int64_t &out) {
    if (value == nullptr)
        return false;
    char *end = nullptr;
    out = std::strtoll(value, &end, 10);
    return end != value && *end == '\0';
}

int usage() {
    fprintf(stderr, "usage: tul-demo-server PORT [--ws-max-message N] [--write-timeout-ms N] "
                    "[--request-timeout-ms N] [--max-head N] [--max-body N] [--max-target N] [--max-connections N] "
                    "[--max-connections-per-address N] [--ws-send-queue N] [--workers N] [--worker-queue N] [--log LEVEL]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int64_t port = 0;
    if (argc < 2 || !number(argv[1], port) || port < 0 || port > 65535)
        return usage();
    const char *level = "W";
    // These limits wait in variables because the library takes them in pairs: with
    // --max-connections 10 alone, the limit per address must still be passed on as 32. The other
    // options are applied as they are read.
    int64_t max_head = 64 * 1024, max_body = 1024 * 1024, max_connections = 128, max_per_address = 32;
    int64_t workers = 4, worker_queue = 64;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        int64_t value = 0;
        if (option == "--log" && i + 1 < argc) {
            level = argv[++i];
            continue;
        }
        // Apart from --log, an option needs a number of zero or more after it. A --log without a
        // level ends up here as well and prints the usage.
        if (i + 1 >= argc || !number(argv[i + 1], value) || value < 0)
            return usage();
        ++i;
        if (option == "--ws-max-message")
            tul_ws_set_max_message_size(static_cast<uint64_t>(value));
        else if (option == "--write-timeout-ms")
            tul_network_set_write_timeout_ms(value);
        else if (option == "--request-timeout-ms")
            tul_serv_set_request_timeout_ms(value);
        else if (option == "--max-head")
            max_head = value;
        else if (option == "--max-body")
            max_body = value;
        else if (option == "--max-target")
            tul_serv_set_max_target(static_cast<uint32_t>(value));
        else if (option == "--max-connections")
            max_connections = value;
        else if (option == "--max-connections-per-address")
            max_per_address = value;
        else if (option == "--workers")
            workers = value;
        else if (option == "--worker-queue")
            worker_queue = value;
        else if (option == "--ws-send-queue")
            tul_network_set_send_queue_limit(static_cast<size_t>(value));
        else
            return usage();
    }
    tul_log_setup(level, "stdout");
    tul_serv_set_request_limits(static_cast<uint32_t>(max_head), static_cast<uint64_t>(max_body));
    tul_serv_set_connection_limits(static_cast<uint32_t>(max_connections), static_cast<uint32_t>(max_per_address));
    tul_serv_set_workers(static_cast<uint32_t>(workers), static_cast<uint32_t>(worker_queue));
    register_routes();

    // The signals end the process from this thread, not the loops'.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads inherit the signal mask of the thread that creates them, so this has to come before
    // tul_serv_start. A thread with the signals unblocked could take one and end the process by
    // the default action, and sigwait needs them blocked here too.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (!tul_serv_start(static_cast<uint16_t>(port), true)) {
        fprintf(stderr, "could not start the server\n");
        return 1;
    }
    printf("listening on port %u\n", static_cast<unsigned>(tul_serv_port()));
    // Standard output is buffered in full when it is a pipe, so without the flush a parent process
    // waiting to read the port would see nothing.
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    // The loops still run: leave without the exit handlers that would
    // tear down what they use.
    fflush(nullptr);
    // _exit does not flush stdio itself, hence the fflush before it. The exit status is 0 after a
    // signal, 1 when the server could not start and 2 for a wrong command line.
    _exit(0);
}
