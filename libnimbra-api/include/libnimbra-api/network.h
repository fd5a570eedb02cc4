#pragma once

#include <libnimbra-api/export.h>

#include <curl/curl.h>
#include <stddef.h>

NB_BEGIN_DECLS

// Where the platform is. host may carry a port ("localhost:8443"); NULL
// goes back to NB_PLATFORM_HOST from the environment, else
// NB_DEFAULT_PLATFORM_HOST. ca_file is a PEM bundle to trust instead of
// the system's; NULL goes back to NB_PLATFORM_CA_FILE, else the system's.
#define NB_DEFAULT_PLATFORM_HOST "devapi.nimbra.cloud"
NB_API bool nb_network_set_platform(const char *host, const char *ca_file);

// Deadlines of every request: connecting (TLS handshake included) and the
// whole transfer. 0 restores the defaults below.
#define NB_DEFAULT_CONNECT_TIMEOUT_MS 5000L
#define NB_DEFAULT_TOTAL_TIMEOUT_MS 10000L
NB_API bool nb_network_set_timeouts(long connect_ms, long total_ms);

#define NB_NETWORK_ERROR_BUFFER_SIZE CURL_ERROR_SIZE

// Prepares curl for a request to path on the platform host: https, peer and
// host verification, TLS 1.2 or later, the deadlines, no signals, the
// response body discarded, errors written into error_buffer (of
// NB_NETWORK_ERROR_BUFFER_SIZE bytes).
NB_API bool nb_network_curl_easy_prepare(CURL *curl, const char *path, char *error_buffer);

// POSTs body (JSON) to path and gives the HTTP status. False (code 2) only
// when no answer came.
NB_API bool nb_network_simple_post(const char *path, const char *body, long *status);

typedef void (*nb_network_completion)(long status, void *user_data);
// Queues a POST of a copy of body; the callback gets the status, or 0 when
// no answer came. False (code 2) when the queue is full.
NB_API bool nb_network_simple_async_post(const char *path, const char *body, nb_network_completion callback,
                                         void *user_data);

// POSTs multipart form data: the field "data" holding body, then one file
// part "file_<index>" per path.
NB_API bool nb_network_post_multipart(const char *path, const char *body, const char *const *files, size_t count,
                                      long *status);

// Waits up to timeout_ms for the queued requests to finish; true when none
// is left. Requests still queued when the process exits are dropped (and
// logged), the ones in flight finished within their deadline.
NB_API bool nb_network_async_drain(long timeout_ms);

NB_END_DECLS
