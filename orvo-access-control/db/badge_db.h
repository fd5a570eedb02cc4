#pragma once

// Badges: credential codes, each with at most one owner.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_badge_query_parts();

bool db_badge_create(BadgeRecord &badge);
// One transaction; a code that exists already is skipped. Every record
// gets a new id; a skipped one reads back as nothing (id 0).
bool db_badge_create_list(std::vector<BadgeRecord> &badges);
bool db_badge_update(const BadgeRecord &badge);
bool db_badge_delete(std::int64_t id);
bool db_badge_delete_list(const std::vector<std::int64_t> &ids);
bool db_badge_get(std::int64_t id, BadgeRecord &badge);
// Not found: id 0.
bool db_badge_get_by_code(const std::string &code, BadgeRecord &badge);
bool db_badge_get_all(const DbSink<BadgeRecord> &sink);
bool db_badge_count(std::int64_t &count);
bool db_badge_search(const std::string &searchstring, const DbSink<BadgeRecord> &sink);
DbPage db_badge_page(const PageRequest &request, const DbSink<BadgeRecord> &sink, std::int64_t &page_count);
