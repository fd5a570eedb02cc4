#pragma once

// Entry points for the library's own tests and fuzz targets: the request
// path and the topic dispatcher without sockets or loops. Not part of the
// public interface.
#include <libtul/export.h>
#include <libtul/network.h>
#include <libtul/ws.h>

#include <stddef.h>
#include <stdint.h>

TUL_BEGIN_DECLS

// Compiles the registered routes and marks the server started, without
// opening a socket or starting a loop.
TUL_API bool tul_serv_test_prepare(void);
// An HTTP connection whose answers are written to fd (which stays the
// caller's). A peer address may be given (NULL: none).
TUL_API void *tul_serv_test_conn_new(int fd, const struct sockaddr *peer, socklen_t peer_len);
// false: the server would close the connection now.
TUL_API bool tul_serv_test_conn_feed(void *conn, uint8_t *bytes, size_t len);
TUL_API void tul_serv_test_conn_free(void *conn);
// The route tree's method bit for a REST (ws false) or topic method code.
TUL_API uint32_t tul_serv_test_method_bit(bool ws, uint32_t code);
// The message callback that upgraded connections get.
TUL_API tul_ws_message_cb tul_serv_test_ws_callback(void);

TUL_END_DECLS
