#pragma once

// Users with their badges and group links.
#include "page_builder.h"
#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

const DbQueryParts &db_user_query_parts();

// One transaction: the user (empty PIN as NULL), its badges (listed ones
// given to it, new ones created active with their own ids) and group links.
// Sets the ids of the user and of its new badges.
bool db_user_create(UserRecord &user);
// One transaction: every column but passwd, apb_attempts and last_move;
// passwd only when the record carries one; badges re-assigned (unlisted ones
// lose their owner) and group links replaced.
bool db_user_update(UserRecord &user);
// A user with a password is removed only while another user has one; its
// badges stay without owner. Refusal is not a failure: read the user again.
bool db_user_delete(std::int64_t id);
bool db_user_delete_list(const std::vector<std::int64_t> &ids);
bool db_user_get(std::int64_t id, UserRecord &user);
bool db_user_get_all(const DbSink<UserRecord> &sink);
bool db_user_count(std::int64_t &count);
bool db_user_search(const std::string &searchstring, const DbSink<UserRecord> &sink);
DbPage db_user_page(const PageRequest &request, const DbSink<UserRecord> &sink, std::int64_t &page_count);

// Not found: id 0. An empty e-mail or PIN names nobody.
bool db_user_get_by_email(const std::string &email, UserRecord &user);
bool db_user_get_by_pin(const std::string &pin, UserRecord &user);

bool db_user_set_password(std::int64_t id, const std::string &passwd);
bool db_user_set_position_and_apb(std::int64_t id, std::int64_t cur_position, std::int32_t apb_attempts,
                                  std::int64_t last_move);
bool db_user_set_position(std::int64_t id, std::int64_t cur_position);
bool db_user_set_group_position(std::int64_t group, std::int64_t cur_position);
// All users, and those whose last_move is at or after since.
bool db_user_apb_counts(std::int64_t since, std::int64_t &total, std::int64_t &moved);
bool db_user_group_members_in_zone(std::int64_t group, std::int64_t zone, std::int64_t &count);
// Temporary users (temp_stop not 0) whose temp_stop is at or before now.
bool db_user_get_expired(std::int64_t now, std::vector<UserRecord> &users);
