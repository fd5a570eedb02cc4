#pragma once

// Readers: code readers mounted at a passage or zone, with the last code
// read at each kept in the volatile database of this module.
#include "page_builder.h"
#include "records.h"
#include "statement.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_reader_query_parts();

bool db_reader_create(ReaderRecord &reader);
bool db_reader_update(const ReaderRecord &reader);
// The reader, then its last-scan row on this module.
bool db_reader_delete(std::int64_t id);
bool db_reader_get(std::int64_t id, ReaderRecord &reader);
bool db_reader_get_all(const DbSink<ReaderRecord> &sink);
bool db_reader_count(std::int64_t &count);
bool db_reader_search(const std::string &searchstring, const DbSink<ReaderRecord> &sink);
DbPage db_reader_page(const PageRequest &request, const DbSink<ReaderRecord> &sink, std::int64_t &page_count);

bool db_reader_list_of_passage(std::int64_t passage, const DbSink<ReaderRecord> &sink);
bool db_reader_list_of_module(const std::string &moduleid, const DbSink<ReaderRecord> &sink);
bool db_reader_list_by_arm_input(const std::string &moduleid, std::int64_t connection,
                                 const DbSink<ReaderRecord> &sink);
bool db_reader_list_by_scan_allowed_input(const std::string &moduleid, std::int64_t connection,
                                          const DbSink<ReaderRecord> &sink);
// The reader when it is on that module; id 0 otherwise.
bool db_reader_get_on_module(std::int64_t id, const std::string &moduleid, ReaderRecord &reader);

// Adds the writing of one reader to a caller's transaction: an id of 0 is
// inserted with a new id (written back), any other id is updated.
void db_reader_add_write(DbTransaction &transaction, ReaderRecord &reader);

// "REPLACE INTO memdb.reader_last_scanned_code ...", local.
bool db_reader_set_last_scan(std::int64_t reader, std::int64_t timestamp, std::int32_t code_type,
                             const std::string &code, const std::string &car_id);

// Whether id names a ticket template of that type.
bool db_reader_ticket_template_has_type(std::int64_t id, std::int32_t type, bool &matches);
