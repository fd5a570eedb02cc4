/*
 * Declares the storage functions for zones: reads deliver records singly or through a sink, and
 * writes take a record or an id.
 */
#pragma once

// Zones. Zone 0 ("Uncontrolled") is seeded and never deleted.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_zone_query_parts();

// Stores the name and max_users under a new id, which is set in the record.
bool db_zone_create(ZoneRecord &zone);
// Does not write population_offset; use the functions below.
bool db_zone_update(const ZoneRecord &zone);
bool db_zone_delete(std::int64_t id);
bool db_zone_delete_list(const std::vector<std::int64_t> &ids);
bool db_zone_get(std::int64_t id, ZoneRecord &zone);
bool db_zone_get_all(const DbSink<ZoneRecord> &sink);
bool db_zone_count(std::int64_t &count);
bool db_zone_search(const std::string &searchstring, const DbSink<ZoneRecord> &sink);
DbPage db_zone_page(const PageRequest &request, const DbSink<ZoneRecord> &sink, std::int64_t &page_count);

bool db_zone_set_population_offset(std::int64_t id, std::int32_t offset);
bool db_zone_increment_population_offset(std::int64_t id);
// Never below 0.
bool db_zone_decrement_population_offset(std::int64_t id);
