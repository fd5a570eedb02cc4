#pragma once

// Passages: doors, gates and barriers between two zones, with their
// readers and the volatile door and obstacle states of this module.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_passage_query_parts();

// One transaction each, writing every listed reader with passage set to
// this passage (readers with id 0 are created with a new id). activated is
// not written: it changes through db_passage_set_activated only.
bool db_passage_create(PassageRecord &passage);
bool db_passage_update(PassageRecord &passage);
// Deletes the passage and detaches its readers in one transaction, then
// drops its volatile state on this module.
bool db_passage_delete(std::int64_t id);
bool db_passage_delete_list(const std::vector<std::int64_t> &ids);
bool db_passage_get(std::int64_t id, PassageRecord &passage);
bool db_passage_get_all(const DbSink<PassageRecord> &sink);
bool db_passage_count(std::int64_t &count);
bool db_passage_search(const std::string &searchstring, const DbSink<PassageRecord> &sink);
DbPage db_passage_page(const PageRequest &request, const DbSink<PassageRecord> &sink, std::int64_t &page_count);

bool db_passage_set_activated(std::int64_t id, bool activated);
// The same write added to a caller's transaction.
void db_passage_add_set_activated(DbTransaction &transaction, std::int64_t id, bool activated);
// "REPLACE INTO memdb.passage_state ...", local.
bool db_passage_set_state(std::int64_t id, std::int32_t state, bool obstacle_state);

// Passages with any of their four outputs on the module.
bool db_passage_list_with_output_on_module(const std::string &moduleid, const DbSink<PassageRecord> &sink);
// Passages with one of their outputs on that module I/O.
bool db_passage_list_with_output(const std::string &moduleid, std::int32_t io, const DbSink<PassageRecord> &sink);
// Activated passages with one of their outputs on that module I/O.
bool db_passage_list_activated_on_output(const std::string &moduleid, std::int32_t io,
                                         const DbSink<PassageRecord> &sink);
// Passages whose opened, closed or obstacle input is that module I/O.
bool db_passage_list_with_input(const std::string &moduleid, std::int32_t io, const DbSink<PassageRecord> &sink);
