/*
 * Logs the port, then gives the calling thread to the server.
 */
#include "serve.h"

#include <libtul/log.h>
#include <libtul/serv.h>

bool serve(uint16_t port) {
    tul_log_info("SYSTEM", "Serving HTTP and WebSocket on port %u\n", static_cast<unsigned>(port));
    return tul_serv_start(port, false);
}
