#pragma once

// Outcome of the calling thread's last library call. Codes are SQLite
// result codes: 0 success, 1 error, 5 time-out, 7 out of memory, 10 error
// on the server connection, otherwise the database's own code.
#include <libmdbp/export.h>

MDBP_BEGIN_DECLS

MDBP_API int32_t mdbp_status(void);
// "" when there is none; valid until this thread's next library call.
MDBP_API const char *mdbp_status_msg(void);
MDBP_API int64_t mdbp_status_last_rowid(void);

MDBP_END_DECLS
