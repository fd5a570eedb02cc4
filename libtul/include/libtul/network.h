#pragma once

// A poll-based readiness loop: one thread per loop polls, reads and calls
// the callbacks; any thread may hand descriptors to a loop or write.
#include <libtul/export.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

TUL_BEGIN_DECLS

typedef struct tul_network_loop tul_network_loop;
typedef struct tul_network_conn tul_network_conn;
typedef struct tul_network_out tul_network_out;

enum tul_network_role {
    TUL_NETWORK_ROLE_CLIENT = 0,
    TUL_NETWORK_ROLE_SERVER = 1,
    TUL_NETWORK_ROLE_WAKEUP = 2,
};

// false closes the connection. The bytes belong to the loop and may be
// changed in place; they are gone once the callback returns.
typedef bool (*tul_network_data_cb)(tul_network_conn *conn, uint8_t *bytes, size_t len);
// Fills the new record (on_data, user_data, on_close); false rejects it.
typedef bool (*tul_network_accept_cb)(tul_network_conn *listener, tul_network_conn *conn);
typedef void (*tul_network_close_cb)(tul_network_conn *conn);

struct tul_network_conn {
    int32_t fd; // -1 once released
    uint32_t role;
    tul_network_loop *loop;
    tul_network_loop *client_loop; // listening sockets: where accepted connections go
    void *user_data;
    uint8_t closing;
    tul_network_data_cb on_data;
    tul_network_accept_cb on_accept;
    tul_network_close_cb on_close;
    // The peer of an accepted connection (peer_len 0 when unknown).
    struct sockaddr_storage peer;
    socklen_t peer_len;
    // Steady-clock milliseconds (tul_network_now_ms) at which the loop
    // closes the connection; 0 = never. Set from the loop thread.
    int64_t deadline_ms;
    // The loop's send queue of a client entry (see tul_network_conn_send);
    // null for a record that is not in a loop.
    tul_network_out *out;
};

// An IPv6 dual-stack TCP listening socket on every address; port 0 lets
// the kernel choose.
TUL_API int tul_network_new_server_socket(uint16_t port, bool nonblocking);
// The same socket bound to 127.0.0.1 only (IPv4 clients of this machine).
TUL_API int tul_network_new_loopback_server_socket(uint16_t port, bool nonblocking);

TUL_API tul_network_loop *tul_network_loop_new(void);
// in_thread: run on a new detached thread and return at once; otherwise
// run on the calling thread until the loop is stopped.
TUL_API bool tul_network_loop_run(tul_network_loop *loop, bool in_thread);
// Returns once the loop thread has left (at once when called on it).
TUL_API void tul_network_loop_stop(tul_network_loop *loop);
// Stops the loop, calls every on_close, closes every descriptor it still
// holds and releases the loop.
TUL_API void tul_network_loop_free(tul_network_loop *loop);

TUL_API bool tul_network_loop_add_client(tul_network_loop *loop, int fd, tul_network_data_cb on_data,
                                         void *user_data, tul_network_close_cb on_close);
TUL_API bool tul_network_loop_add_server(tul_network_loop *loop, int fd, tul_network_loop *client_loop,
                                         tul_network_accept_cb on_accept);
// Releases the entry (its on_close runs) without closing the descriptor.
TUL_API void tul_network_loop_remove(tul_network_loop *loop, int fd);
// Visits every live client entry under the table lock: while the visitor
// runs, no entry of that loop is released.
TUL_API void tul_network_loop_iterate_clients(tul_network_loop *loop,
                                              void (*visitor)(tul_network_conn *conn, void *arg1, void *arg2),
                                              void *arg1, void *arg2);

// Writes every byte, waiting for writability up to the write time-out;
// false on an error or when the peer stopped reading for that long.
TUL_API bool tul_network_fd_write(int fd, const void *bytes, size_t len);
TUL_API bool tul_network_conn_write(tul_network_conn *conn, const void *bytes, size_t len);
// The buffer is released with free() in every case.
TUL_API bool tul_network_conn_write_and_free(tul_network_conn *conn, void *bytes, size_t len);
// Queues the bytes without waiting for the peer; the loop thread writes
// them as the socket takes them, in the order they were queued. Any thread
// may call it for a connection it reaches through the loop (a callback, or
// tul_network_loop_iterate_clients). A connection whose waiting bytes would
// pass the send queue limit is dropped with a log line and shut down, so
// that its loop closes it; false then, and for every later call. A message
// into an empty queue is always taken. Without a queue (a record that is
// not in a loop) this is tul_network_conn_write.
TUL_API bool tul_network_conn_send(tul_network_conn *conn, const void *bytes, size_t len);
// Bytes a connection may have waiting in its send queue (default 1 MiB).
TUL_API void tul_network_set_send_queue_limit(size_t bytes);
TUL_API size_t tul_network_get_send_queue_limit(void);
// Marks the connection; the loop closes it after the current event.
TUL_API void tul_network_conn_close(tul_network_conn *conn);

// How long a write waits for a peer that does not read (default 5000 ms).
TUL_API void tul_network_set_write_timeout_ms(int64_t ms);
TUL_API int64_t tul_network_get_write_timeout_ms(void);
// The steady clock that deadline_ms is read against.
TUL_API int64_t tul_network_now_ms(void);

TUL_END_DECLS
