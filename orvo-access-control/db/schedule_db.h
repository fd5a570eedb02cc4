/*
 * Offers create, read, update, delete, search and paging for schedules, with results as bool and
 * lists handed to a sink one record at a time.
 */
#pragma once

// Schedules: named week plans; periods are kept as their JSON array text.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_schedule_query_parts();

// Takes a non-const record because the generated id is written back into it.
bool db_schedule_create(ScheduleRecord &schedule);
bool db_schedule_update(const ScheduleRecord &schedule);
bool db_schedule_delete(std::int64_t id);
bool db_schedule_delete_list(const std::vector<std::int64_t> &ids);
bool db_schedule_get(std::int64_t id, ScheduleRecord &schedule);
bool db_schedule_get_all(const DbSink<ScheduleRecord> &sink);
bool db_schedule_count(std::int64_t &count);
bool db_schedule_search(const std::string &searchstring, const DbSink<ScheduleRecord> &sink);
DbPage db_schedule_page(const PageRequest &request, const DbSink<ScheduleRecord> &sink, std::int64_t &page_count);
