#pragma once

// I/O connections: a name for one input or output of one module, with its
// last known state on this module.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_io_connection_query_parts();

bool db_io_connection_create(IoConnectionRecord &connection);
bool db_io_connection_update(const IoConnectionRecord &connection);
// One transaction: an output takes the scenarios it triggers with it; an
// input those it triggers and its place in readers and printers. The
// volatile state on this module goes afterwards. An unknown id deletes
// nothing and succeeds.
bool db_io_connection_delete(std::int64_t id);
bool db_io_connection_delete_list(const std::vector<std::int64_t> &ids);
bool db_io_connection_get(std::int64_t id, IoConnectionRecord &connection);
bool db_io_connection_get_all(const DbSink<IoConnectionRecord> &sink);
bool db_io_connection_count(std::int64_t &count);
bool db_io_connection_search(const std::string &searchstring, const DbSink<IoConnectionRecord> &sink);
DbPage db_io_connection_page(const PageRequest &request, const DbSink<IoConnectionRecord> &sink,
                             std::int64_t &page_count);

bool db_io_connection_list_of_module(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink);
bool db_io_connection_list_of_other_modules(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink);
// The module's outputs (type 1) that have a schedule.
bool db_io_connection_list_scheduled_outputs(const std::string &moduleid, const DbSink<IoConnectionRecord> &sink);
// The module's outputs driven by that schedule.
bool db_io_connection_list_outputs_of_schedule(const std::string &moduleid, std::int64_t schedule,
                                               const DbSink<IoConnectionRecord> &sink);
// The connection on that module I/O of that type; id 0 when there is none.
bool db_io_connection_find(const std::string &moduleid, std::int32_t type, std::int32_t io,
                           IoConnectionRecord &connection);

// "REPLACE INTO memdb.io_connection_state ...", local.
bool db_io_connection_set_state(std::int64_t id, bool state);
