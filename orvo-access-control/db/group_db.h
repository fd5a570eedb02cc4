#pragma once

// Access groups (table grp) with their members, zones and schedules.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_group_query_parts();

// One transaction: the group and its links (members, zones, schedules).
bool db_group_create(GroupRecord &group);
// One transaction: the group's columns, each link list replaced.
bool db_group_update(const GroupRecord &group);
// One transaction each: the group and all its links.
bool db_group_delete(std::int64_t id);
bool db_group_delete_list(const std::vector<std::int64_t> &ids);
bool db_group_get(std::int64_t id, GroupRecord &group);
bool db_group_get_all(const DbSink<GroupRecord> &sink);
bool db_group_count(std::int64_t &count);
bool db_group_search(const std::string &searchstring, const DbSink<GroupRecord> &sink);
DbPage db_group_page(const PageRequest &request, const DbSink<GroupRecord> &sink, std::int64_t &page_count);

// The groups of a user, found by the user's id, PIN or one of its badge
// codes, and those of a user that allow a zone (for the access decision:
// with their schedule links only, no member or zone lists).
bool db_group_get_by_user(std::int64_t user, std::vector<GroupRecord> &groups);
bool db_group_get_by_pin(const std::string &pin, std::vector<GroupRecord> &groups);
bool db_group_get_by_badge_code(const std::string &code, std::vector<GroupRecord> &groups);
bool db_group_get_by_user_and_zone(std::int64_t user, std::int64_t zone, std::vector<GroupRecord> &groups);
