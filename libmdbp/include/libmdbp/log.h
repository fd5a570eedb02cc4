#pragma once

// The event log: entries are written and deleted on the database daemon,
// and read on the local log connection. Functions give 1 on success and 0
// on failure, with the outcome in the status record.
#include <libmdbp/types.h>

MDBP_BEGIN_DECLS

// Called once per entry in query order. The entry, its data included, is
// released when the handler returns: take a reference to keep the data.
typedef void (*mdbp_log_handler)(const mdbp_log *entry, void *arg);

// Writes an entry stamped now (milliseconds) with a new uid; no data is
// written as an empty object, and the caller keeps its reference. 1 when
// the daemon answered; its verdict (0 or 1) is then in mdbp_status.
MDBP_API int mdbp_log_insert(int32_t level, int32_t origin, int32_t type, json_object *data);
// Writes the entry as it is, time and id included (no data: an empty
// object). The log keeps one entry per time and id, so an entry written
// again after its answer was lost is stored once. Same result as above.
MDBP_API int mdbp_log_insert_entry(const mdbp_log *entry);

MDBP_API int mdbp_log_get_all(mdbp_log_handler handler, void *arg);
// start and stop in milliseconds, as stored; both inclusive.
MDBP_API int mdbp_log_get_in_timewindow(int64_t start, int64_t stop, mdbp_log_handler handler, void *arg);
// One page of the entries matching the page rules (a JSON object with
// "start", "stop" in seconds, "levels", "origins", "types", "page_number",
// "items_per_page", "sort_rules" and "searchstring"). total_pages, when
// given, receives the number of pages of the whole match.
MDBP_API int mdbp_log_get_paged_and_filtered(json_object *page_rules, int64_t *total_pages, mdbp_log_handler handler,
                                             void *arg);

// Each gives 1 when the daemon answered, with its verdict in mdbp_status.
MDBP_API int mdbp_log_delete_by_id(int64_t time, int64_t id);
// Only the time and id of each entry are used.
MDBP_API int mdbp_log_delete_multiple_by_id(const mdbp_log *entries, uint32_t count);
// start and stop in seconds, both inclusive.
MDBP_API int mdbp_log_delete_in_timewindow(int64_t start, int64_t stop);
MDBP_API int mdbp_log_delete_all(void);

MDBP_END_DECLS
