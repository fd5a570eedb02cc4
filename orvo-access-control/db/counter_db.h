/*
 * Declares how counters are stored, looked up, listed and stepped; stepping needs only the id,
 * while create and update take a whole record.
 */
#pragma once

// Counters: named integers counted up and down by operators and scenarios.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_counter_query_parts();

// Overwrites counter.id with a newly generated id, so the caller learns it from the record.
bool db_counter_create(CounterRecord &counter);
// Selects the row by counter.id and replaces both name and value.
bool db_counter_update(const CounterRecord &counter);
bool db_counter_delete(std::int64_t id);
bool db_counter_delete_list(const std::vector<std::int64_t> &ids);
bool db_counter_get(std::int64_t id, CounterRecord &counter);
bool db_counter_get_all(const DbSink<CounterRecord> &sink);
bool db_counter_count(std::int64_t &count);
bool db_counter_search(const std::string &searchstring, const DbSink<CounterRecord> &sink);
DbPage db_counter_page(const PageRequest &request, const DbSink<CounterRecord> &sink, std::int64_t &page_count);

bool db_counter_set_value(std::int64_t id, std::int64_t value);
bool db_counter_increment(std::int64_t id);
// Never below 0.
bool db_counter_decrement(std::int64_t id);
