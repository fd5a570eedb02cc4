#pragma once

// The JSON forms of users, badges, groups and the user settings. Parsers
// answer 0 or the error code of the request; they may throw std::bad_alloc.
#include "db/records.h"

#include <json-c/json.h>

#include <string>

// Answer forms; null when out of memory. The user's "qr" is made afresh.
// may_create: as user_qr_make.
json_object *people_user_json(const UserRecord &user, bool may_create = true);
json_object *people_badge_json(const BadgeRecord &badge);
json_object *people_group_json(const GroupRecord &group);
json_object *people_user_config_json(const UserConfigRecord &config);

// Request forms; with_id also reads "id". password receives the plain
// "password" when one was sent (else "").
int people_parse_user(json_object *body, bool with_id, UserRecord &user, std::string &password);
int people_parse_badge(json_object *body, bool with_id, BadgeRecord &badge);
int people_parse_group(json_object *body, bool with_id, GroupRecord &group);
int people_parse_user_config(json_object *body, UserConfigRecord &config);

// Surrounding white space removed, cut to the code limit.
std::string people_badge_code(std::string_view text);
