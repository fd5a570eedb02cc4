// The local broker's TCP side: loopback listeners, accepted connections,
// their bytes in and the answers out.
#include "broker/client_server.h"

#include "broker/broker_context.h"
#include "broker/client_session.h"

#include <libtul/log.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr const char *kTag = "CLIENT-SERVER";
constexpr const char *kNetworkTag = "CLIENT-NETWORK";
constexpr int kBacklog = 256;
constexpr size_t kReadBuffer = 64 * 1024;

// The broker serves only the daemons of this module: never the site network.
constexpr const char *kListenAddresses[] = {"127.0.0.1", "::1"};

// `open` records that libuv has initialised the handle, not that the socket is listening. Only
// such a handle may be passed to uv_close.
struct Listener {
    uv_tcp_t tcp{};
    bool open = false;
};

std::array<Listener, 2> g_listeners;

// Every read completes before the next buffer is asked for, so one buffer
// serves all connections.
char g_read_buffer[kReadBuffer];

// One write in flight. It shares ownership of the bytes, since libuv reads them after client_send
// has returned, and is freed by on_written or, if the write was never queued, by client_send.
struct WriteRequest {
    uv_write_t request{};
    std::shared_ptr<const std::string> bytes;
    Client *client = nullptr;
};

// Runs after libuv has finished with the handle, including the callbacks of cancelled writes, so
// no WriteRequest still points to the client when it is freed.
void on_closed(uv_handle_t *handle) {
    auto *client = static_cast<Client *>(handle->data);
    tul_log_debug(kTag, "Session with client is closed\n");
    client_list().destroy(client);
}

void on_alloc(uv_handle_t *, size_t, uv_buf_t *buffer) { *buffer = uv_buf_init(g_read_buffer, sizeof g_read_buffer); }

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buffer) {
    auto *client = static_cast<Client *>(stream->data);
    if (nread == UV_EOF) {
        client_close(*client);
        return;
    }
    if (nread < 0) {
        tul_log_error(kNetworkTag, "Could not read from client (%d): %s\n", static_cast<int>(-nread),
                      uv_strerror(static_cast<int>(nread)));
        client_close(*client);
        return;
    }
    // Zero bytes means nothing to read for now, not the end of the connection; that arrives as
    // UV_EOF.
    if (nread == 0 || client->closing)
        return;
    const auto bytes = std::span(reinterpret_cast<const uint8_t *>(buffer->base), static_cast<size_t>(nread));
    using Result = gtalk::mqtt::Stream::Result;
    // The handler may close the client, but the entry and its stream survive until on_closed, so
    // feed can return normally and `client` is still valid below.
    const Result result = client->stream.feed(
        bytes, [client](const gtalk::mqtt::Packet &packet) {
            // A failed write may have closed the client halfway through.
            return !client->closing && client_session_handle(broker_context(), *client, packet);
        });
    if (result == Result::handler_error && !client->closing)
        tul_log_error(kNetworkTag, "Closing client connection because of error in upper layer handler\n");
    if (result != Result::ok)
        client_close(*client);
}

void on_written(uv_write_t *request, int status) {
    std::unique_ptr<WriteRequest> write(static_cast<WriteRequest *>(request->data));
    // Closing a connection cancels its queued writes, so UV_ECANCELED is the expected result of
    // client_close and not an error to report.
    if (status < 0 && status != UV_ECANCELED) {
        tul_log_error(kNetworkTag, "Could not write to client (%d): %s\n", -status, uv_strerror(status));
        client_close(*write->client);
    }
}

void on_connection(uv_stream_t *server, int status) {
    if (status < 0) {
        tul_log_error(kTag, "Could not accept a client connection (%d): %s\n", -status, uv_strerror(status));
        return;
    }
    Client *client = client_list().create();
    if (client == nullptr) {
        // Take the connection off the queue all the same, and drop it.
        uv_tcp_t *refused = new (std::nothrow) uv_tcp_t;
        // Once initialised, the handle belongs to the loop and may be freed only in its close
        // callback. If the allocation or the initialisation failed, it can be deleted at once.
        if (refused != nullptr && uv_tcp_init(server->loop, refused) == 0) {
            uv_accept(server, reinterpret_cast<uv_stream_t *>(refused));
            uv_close(reinterpret_cast<uv_handle_t *>(refused),
                     [](uv_handle_t *handle) { delete reinterpret_cast<uv_tcp_t *>(handle); });
        } else {
            delete refused;
        }
        return;
    }
    int rc = uv_tcp_init(server->loop, &client->tcp);
    if (rc != 0) {
        tul_log_error(kTag, "No memory for incoming MQTT session (%d): %s\n", -rc, uv_strerror(rc));
        // The handle never became part of the loop, so there is nothing to close and the entry is
        // removed directly. Later failures must go through client_close instead.
        client_list().destroy(client);
        return;
    }
    auto *stream = reinterpret_cast<uv_stream_t *>(&client->tcp);
    rc = uv_accept(server, stream);
    if (rc == 0)
        rc = uv_tcp_nodelay(&client->tcp, 1);
    if (rc == 0)
        rc = uv_read_start(stream, on_alloc, on_read);
    if (rc != 0) {
        tul_log_error(kTag, "Could not accept a client connection (%d): %s\n", -rc, uv_strerror(rc));
        client_close(*client);
    }
}

// 0 or the libuv error code.
int listen_on(uv_loop_t *loop, Listener &listener, const char *address, uint16_t port) {
    sockaddr_storage bound{};
    int rc = strchr(address, ':') != nullptr
                 ? uv_ip6_addr(address, port, reinterpret_cast<sockaddr_in6 *>(&bound))
                 : uv_ip4_addr(address, port, reinterpret_cast<sockaddr_in *>(&bound));
    if (rc == 0)
        rc = uv_tcp_init(loop, &listener.tcp);
    if (rc != 0)
        return rc;
    // Set before bind and listen, so that a failure in either still leaves the handle marked for
    // close_listener.
    listener.open = true;
    // The IPv6 socket is kept to IPv6 alone, since IPv4 has a listener of its own on the same
    // port.
    const unsigned flags = bound.ss_family == AF_INET6 ? UV_TCP_IPV6ONLY : 0;
    rc = uv_tcp_bind(&listener.tcp, reinterpret_cast<const sockaddr *>(&bound), flags);
    if (rc == 0)
        rc = uv_listen(reinterpret_cast<uv_stream_t *>(&listener.tcp), kBacklog, on_connection);
    return rc;
}

// May be called repeatedly, and for a listener that never opened. No close callback is needed
// because the handles are static and outlive the close.
void close_listener(Listener &listener) {
    if (listener.open && !uv_is_closing(reinterpret_cast<uv_handle_t *>(&listener.tcp)))
        uv_close(reinterpret_cast<uv_handle_t *>(&listener.tcp), nullptr);
    listener.open = false;
}

} // namespace

// Opens the addresses in order and stops at the first failure that is not a missing IPv6.
// Listeners opened before that stay open until client_server_close.
bool client_server_start(uv_loop_t *loop, uint16_t port) {
    for (size_t i = 0; i < g_listeners.size(); ++i) {
        const int rc = listen_on(loop, g_listeners[i], kListenAddresses[i], port);
        if (rc == 0)
            continue;
        const bool ipv6 = strchr(kListenAddresses[i], ':') != nullptr;
        if (ipv6 && (rc == UV_EADDRNOTAVAIL || rc == UV_EAFNOSUPPORT)) {
            // A system without IPv6: the local daemons use 127.0.0.1 anyway.
            tul_log_warning(kTag, "Not listening on '%s' port %u (%d): %s\n", kListenAddresses[i], port, -rc,
                            uv_strerror(rc));
            close_listener(g_listeners[i]);
            continue;
        }
        tul_log_error(kTag, "Could not listen on '%s' port %u (%d): %s\n", kListenAddresses[i], port, -rc,
                      uv_strerror(rc));
        return false;
    }
    tul_log_info(kTag, "Started listening on port %u\n", port);
    return true;
}

// Only starts the closing: the client entries disappear as the loop runs their on_closed
// callbacks.
void client_server_close() {
    for (Listener &listener : g_listeners)
        close_listener(listener);
    client_list().close_all();
}

// Must run on the loop's thread, as uv_write is not thread-safe. True means the bytes were queued,
// not that they have arrived; a later failure shows up in on_written.
bool client_send(Client &client, std::shared_ptr<const std::string> bytes) {
    if (client.closing) {
        tul_log_error(kNetworkTag, "Cannot send: connection closed\n");
        return false;
    }
    auto *write = new (std::nothrow) WriteRequest;
    if (write == nullptr) {
        tul_log_error(kNetworkTag, "Could not write to client (%d): %s\n", ENOMEM, strerror(ENOMEM));
        return false;
    }
    write->bytes = std::move(bytes);
    write->client = &client;
    // Lets on_written get the whole WriteRequest back from the libuv request.
    write->request.data = write;
    const uv_buf_t buffer = uv_buf_init(const_cast<char *>(write->bytes->data()),
                                        static_cast<unsigned>(write->bytes->size()));
    const int rc = uv_write(&write->request, reinterpret_cast<uv_stream_t *>(&client.tcp), &buffer, 1, on_written);
    if (rc != 0) {
        // After an error return libuv does not call on_written, so the request has to be freed
        // here.
        delete write;
        tul_log_error(kNetworkTag, "Could not write to client (%d): %s\n", -rc, uv_strerror(rc));
        client_close(client);
        return false;
    }
    return true;
}

// Repeated calls do nothing, which matters because a failed write and the read path may both close
// the same client, and uv_close must be called only once per handle.
void client_close(Client &client) {
    if (client.closing)
        return;
    client.closing = true;
    // The entry goes in on_closed, never here: delivery may be walking the list.
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&client.tcp));
    uv_close(reinterpret_cast<uv_handle_t *>(&client.tcp), on_closed);
}
