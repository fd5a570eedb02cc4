// Member addresses asked of the network discovery daemon.
#include "relay/kvrnd_lookup.h"

#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <http_parser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <strings.h>

namespace {

constexpr const char *kTag = "KVRND";
constexpr uint64_t kDeadlineMs = 5000;
constexpr size_t kResponseMax = 16 * 1024;

// Read when a look-up starts, so a change does not affect those already under way.
uint16_t g_port = 10000;

struct Lookup;
// Look-ups that have not finished, kept so they can be cancelled together. finish takes a look-up
// out, so membership ends before its memory does.
std::set<Lookup *> g_lookups;

// One request over its own TCP connection. It owns the buffers libuv and the parser work on, and
// lives until both of its handles have closed.
struct Lookup {
    std::string hostname;
    KvrndDone done;
    uv_tcp_t tcp{};
    uv_timer_t timer{};
    uv_connect_t connect_req{};
    uv_write_t write_req{};
    // A member because uv_write needs the text to stay in place until the write is done.
    std::string request;
    // The TCP handle and the timer. Each close callback takes one off, and the one that reaches 0
    // frees the look-up.
    int open_handles = 2;
    bool finished = false;
    http_parser parser{};
    http_parser_settings settings{};
    std::string field;
    bool field_is_length = false;
    bool has_length = false;
    bool complete = false;
    std::string body;
    size_t received = 0;
    char chunk[4096];

    // Ends the look-up: its caller hears the outcome unless cancelled.
    void finish(bool ok, const std::string &ipv4, bool call = true) {
        if (finished)
            return;
        // Set first, so the callbacks that libuv still runs for the cancelled connect or write
        // return at once and the caller is not called twice.
        finished = true;
        g_lookups.erase(this);
        // Moved out so that the callback runs from a local, after the look-up has left the set and
        // started closing. The callback may then start or cancel other look-ups.
        KvrndDone callback = std::move(done);
        uv_timer_stop(&timer);
        auto closed = [](uv_handle_t *handle) {
            auto *owner = static_cast<Lookup *>(handle->data);
            if (--owner->open_handles == 0)
                delete owner;
        };
        uv_close(reinterpret_cast<uv_handle_t *>(&tcp), closed);
        uv_close(reinterpret_cast<uv_handle_t *>(&timer), closed);
        if (call && callback)
            callback(ok, ipv4);
    }
};

int on_header_field(http_parser *parser, const char *at, size_t length) {
    auto *l = static_cast<Lookup *>(parser->data);
    l->field.assign(at, length);
    // HTTP header names ignore case, so "content-length" counts as well.
    l->field_is_length = strcasecmp(l->field.c_str(), "Content-Length") == 0;
    return 0;
}

int on_header_value(http_parser *parser, const char *, size_t) {
    auto *l = static_cast<Lookup *>(parser->data);
    if (l->field_is_length)
        l->has_length = true;
    return 0;
}

int on_headers_complete(http_parser *parser) {
    auto *l = static_cast<Lookup *>(parser->data);
    // A response without a length would end only when the connection closes, and on_read takes
    // that as a failure. It is therefore refused as soon as the headers are in.
    if (!l->has_length) {
        tul_log_error(kTag, "Missing 'Content-Length' header in response\n");
        return -1;
    }
    if (parser->content_length > kResponseMax) {
        tul_log_error(kTag, "Received invalid 'Content-Length' header range  '%ld'\n",
                      static_cast<long>(parser->content_length));
        // Any result the parser does not know makes it stop with HPE_CB_headers_complete, which
        // on_read uses to avoid logging a second error.
        return -1;
    }
    return 0;
}

int on_body(http_parser *parser, const char *at, size_t length) {
    // Copied, since the next read overwrites the chunk; a body may arrive in several pieces.
    static_cast<Lookup *>(parser->data)->body.append(at, length);
    return 0;
}

int on_message_complete(http_parser *parser) {
    static_cast<Lookup *>(parser->data)->complete = true;
    // Stops the parser at the end of this response, so bytes after it are not taken for another
    // one.
    http_parser_pause(parser, 1);
    return 0;
}

void answer(Lookup &l) {
    tul::JsonPtr json(json_tokener_parse(l.body.c_str()));
    json_object *ipv4 = nullptr;
    if (!json || !json_object_is_type(json.get(), json_type_object)) {
        tul_log_error(kTag, "Got invalid JSON response from the kvrnd daemon (%d): %s\n", EINVAL, strerror(EINVAL));
        l.finish(false, "");
        return;
    }
    // ipv4 is borrowed from the parsed object and must not be released on its own.
    if (!json_object_object_get_ex(json.get(), "ipv4", &ipv4) || !json_object_is_type(ipv4, json_type_string)) {
        tul_log_error(kTag, "Response did not contain an IPv4 address\n");
        l.finish(false, "");
        return;
    }
    const std::string address = json_object_get_string(ipv4);
    // The daemon reports an unknown host with this word in the address field, so it counts as a
    // failure and not as an address.
    if (address == "none") {
        tul_log_error(kTag, "The network discovery daemon could not lookup the hostname\n");
        l.finish(false, "");
        return;
    }
    l.finish(true, address);
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
    auto *l = static_cast<Lookup *>(stream->data);
    if (l->finished)
        return;
    if (nread < 0) {
        tul_log_error(kTag, "Could not read from the kvrnd daemon (%d): %s\n", static_cast<int>(-nread),
                      uv_strerror(static_cast<int>(nread)));
        l->finish(false, "");
        return;
    }
    // Counts headers and body together, while the check in on_headers_complete sees the body
    // alone.
    l->received += static_cast<size_t>(nread);
    const size_t parsed = http_parser_execute(&l->parser, &l->settings, l->chunk, static_cast<size_t>(nread));
    // Must come before the error check: the pause in on_message_complete leaves the parser in an
    // error state, and a good response would be rejected.
    if (l->complete) {
        answer(*l);
        return;
    }
    if (parsed != static_cast<size_t>(nread) || HTTP_PARSER_ERRNO(&l->parser) != HPE_OK ||
        l->received > kResponseMax) {
        if (HTTP_PARSER_ERRNO(&l->parser) != HPE_CB_headers_complete)
            tul_log_error(kTag, "Got invalid HTTP response from the kvrnd daemon\n");
        l->finish(false, "");
    }
}

void on_connected(uv_connect_t *req, int status) {
    auto *l = static_cast<Lookup *>(req->data);
    // Also reached when the deadline or a cancel closed the socket before it was connected.
    if (l->finished)
        return;
    if (status != 0) {
        tul_log_error(kTag, "Could not connect to the kvrnd daemon (%d): %s\n", -status, uv_strerror(status));
        l->finish(false, "");
        return;
    }
    uv_tcp_nodelay(&l->tcp, 1);
    uv_buf_t buf = uv_buf_init(l->request.data(), static_cast<unsigned>(l->request.size()));
    l->write_req.data = l;
    const int rc = uv_write(&l->write_req, reinterpret_cast<uv_stream_t *>(&l->tcp), &buf, 1,
                            [](uv_write_t *write, int result) {
                                auto *owner = static_cast<Lookup *>(write->data);
                                // A write cancelled by finish ends here too. The look-up still
                                // exists, as libuv reports writes before the handle's close
                                // callback.
                                if (result < 0 && !owner->finished) {
                                    tul_log_error(kTag, "Could not write to the kvrnd daemon (%d): %s\n", -result,
                                                  uv_strerror(result));
                                    owner->finish(false, "");
                                }
                            });
    if (rc != 0) {
        tul_log_error(kTag, "Could not write to the kvrnd daemon (%d): %s\n", -rc, uv_strerror(rc));
        l->finish(false, "");
        return;
    }
    uv_read_start(
        reinterpret_cast<uv_stream_t *>(&l->tcp),
        [](uv_handle_t *handle, size_t, uv_buf_t *out) {
            auto *owner = static_cast<Lookup *>(handle->data);
            *out = uv_buf_init(owner->chunk, sizeof owner->chunk);
        },
        on_read);
}

} // namespace

std::string kvrnd_lookup_request(const std::string &hostname) {
    tul::JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "name",
                           json_object_new_string_len(hostname.data(), static_cast<int>(hostname.size())));
    // Copied because the text belongs to the JSON object. For the name "kvr" it is {"name":"kvr"},
    // so Content-Length is 14.
    const std::string text =
        json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return "POST /nbdv1/host/lookup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
}

// A false return means the callback will not be called; after true the outcome comes through it,
// later from the loop.
bool kvrnd_lookup(uv_loop_t *loop, const std::string &hostname, KvrndDone done) {
    auto *l = new (std::nothrow) Lookup;
    if (l == nullptr)
        return false;
    l->hostname = hostname;
    l->done = std::move(done);
    l->request = kvrnd_lookup_request(hostname);
    // Both handles are initialised before anything can fail, because finish closes both.
    uv_tcp_init(loop, &l->tcp);
    uv_timer_init(loop, &l->timer);
    l->tcp.data = l->timer.data = l;
    http_parser_init(&l->parser, HTTP_RESPONSE);
    l->parser.data = l;
    l->settings.on_header_field = on_header_field;
    l->settings.on_header_value = on_header_value;
    l->settings.on_headers_complete = on_headers_complete;
    l->settings.on_body = on_body;
    l->settings.on_message_complete = on_message_complete;
    g_lookups.insert(l);
    sockaddr_in address{};
    uv_ip4_addr("127.0.0.1", g_port, &address);
    l->connect_req.data = l;
    const int rc = uv_tcp_connect(&l->connect_req, &l->tcp, reinterpret_cast<const sockaddr *>(&address),
                                  on_connected);
    if (rc != 0) {
        tul_log_error(kTag, "Could not connect to the kvrnd daemon (%d): %s\n", -rc, uv_strerror(rc));
        // The caller learns of this failure from the return value, so the callback is left out.
        l->finish(false, "", false);
        return false;
    }
    // A single deadline for connecting, sending and reading; arriving data does not extend it.
    uv_timer_start(
        &l->timer,
        [](uv_timer_t *timer) {
            auto *owner = static_cast<Lookup *>(timer->data);
            tul_log_error(kTag, "Timed out while resolving an address for '%s'\n", owner->hostname.c_str());
            owner->finish(false, "");
        },
        kDeadlineMs, 0);
    return true;
}

void kvrnd_cancel_all_lookups() {
    tul_log_info(kTag, "Cancelling all lookups\n");
    // Goes through a copy, because finish erases from the set. The pointers stay valid during the
    // loop, as memory is freed only in later close callbacks.
    for (Lookup *l : std::set<Lookup *>(g_lookups))
        l->finish(false, "", false);
}

void kvrnd_set_port(uint16_t port) { g_port = port; }
