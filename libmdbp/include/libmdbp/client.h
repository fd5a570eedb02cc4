#pragma once

// The connection to the database daemon and the events it pushes. Event
// handlers run on the library's receive thread: a handler must not wait
// for the answer of a remote call it makes itself, so such calls made
// from a handler only send their request (see mdbp_sql_run_transaction).
#include <libmdbp/types.h>

MDBP_BEGIN_DECLS

typedef void (*mdbp_sql_event_handler)(const mdbp_sql_event *event, void *arg);
typedef void (*mdbp_log_insert_event_handler)(const mdbp_log *entry, void *arg);
typedef void (*mdbp_meta_event_handler)(const mdbp_meta_event *event, void *arg);

// Opens the local databases in the two directories and the connection to
// the daemon at address (IPv4 text) and port. 1 on success.
MDBP_API int mdbp_client_connect(const char *sql_dir, const char *log_dir, const char *address, uint16_t port);

MDBP_API void mdbp_client_set_sql_event_handler(mdbp_sql_event_handler handler, void *arg);
MDBP_API void mdbp_client_set_log_insert_event_handler(mdbp_log_insert_event_handler handler, void *arg);
MDBP_API void mdbp_client_set_meta_event_handler(mdbp_meta_event_handler handler, void *arg);

MDBP_END_DECLS
