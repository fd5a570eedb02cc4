// The JSON forms of users, badges, groups and the user settings, both ways.
#include "people_json.h"

#include "user_qr.h"

#include "api/api_error.h"
#include "api/family_body.h"

#include <libmdbp/uid.h>
#include <libtul/handles.hpp>
#include <libtul/log.h>

#include <cerrno>
#include <cstring>
#include <string_view>

using api_family::member;

namespace {

// The object takes over the reference to value, so callers must not release it afterwards; they
// may go on using the pointer while the object lives.
void add(json_object *object, const char *key, json_object *value) { json_object_object_add(object, key, value); }
// Built with an explicit length, so a zero byte inside the string does not end it early.
json_object *text(const std::string &value) {
    return json_object_new_string_len(value.data(), static_cast<int>(value.size()));
}

// The presence checks of a request: every key below must be there.
bool has_all(json_object *body, std::initializer_list<const char *> keys) {
    // Keys can only be looked up in an object. This check also refuses list elements and nested
    // members of the wrong type, as the parsers call has_all on those too.
    if (!json_object_is_type(body, json_type_object))
        return false;
    for (const char *key : keys)
        if (member(body, key) == nullptr)
            return false;
    return true;
}

// json-c gives text for other types as well, so the number 1234 reads as "1234". A null result
// becomes an empty string, because a std::string must not be made from a null pointer.
std::string read_text(json_object *body, const char *key, std::size_t limit) {
    std::string value = json_object_get_string(member(body, key)) ? json_object_get_string(member(body, key)) : "";
    db_fit_text(value, limit);
    return value;
}

// Conversion instead of refusal: the string "7" reads as 7, and a text that is no number reads as
// 0. The presence check has to come before, or a missing key would look like a sent 0.
std::int32_t read_int(json_object *body, const char *key) { return json_object_get_int(member(body, key)); }
std::int64_t read_int64(json_object *body, const char *key) { return json_object_get_int64(member(body, key)); }
bool read_bool(json_object *body, const char *key) { return json_object_get_boolean(member(body, key)) != 0; }
std::int64_t read_uid(json_object *body, const char *key) { return mdbp_json_obj_to_uid(member(body, key)); }

// An array member (elements checked by the caller); null when not an array.
json_object *array_of(json_object *body, const char *key) {
    json_object *array = member(body, key);
    // The pointer is borrowed from body, which stays the owner; it must not be released.
    return json_object_is_type(array, json_type_array) ? array : nullptr;
}

json_object *id_object(std::int64_t id) {
    json_object *object = json_object_new_object();
    add(object, "id", mdbp_uid_to_json_obj(id));
    return object;
}

// The short form of a user inside another record, used for the holder of a badge and the members
// of a group.
json_object *person(std::int64_t id, std::int32_t title, const std::string &firstname, const std::string &lastname) {
    json_object *object = id_object(id);
    add(object, "title", json_object_new_int(title));
    add(object, "firstname", text(firstname));
    add(object, "lastname", text(lastname));
    return object;
}

} // namespace

std::string people_badge_code(std::string_view value) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = value.find_first_not_of(blanks);
    // Nothing but blanks, or nothing at all. Without this return, substr would be called with npos
    // and throw.
    if (first == std::string_view::npos)
        return {};
    // For "  C-1 " the first kept character is at 2 and the last at 4, so the length is 4 - 2 + 1
    // = 3 and "C-1" remains. Blanks inside the code are kept.
    value = value.substr(first, value.find_last_not_of(blanks) - first + 1);
    std::string code(value);
    db_fit_text(code, kDbBadgeCodeMax);
    return code;
}

json_object *people_user_json(const UserRecord &user, bool may_create) {
    // Held by a guard because making the QR text and its strings can throw; everything attached so
    // far is then freed along with the object.
    tul::JsonPtr object(json_object_new_object());
    if (!object)
        return nullptr;
    json_object *o = object.get();
    add(o, "id", mdbp_uid_to_json_obj(user.id));
    add(o, "title", json_object_new_int(user.title));
    add(o, "firstname", text(user.firstname));
    add(o, "lastname", text(user.lastname));
    add(o, "company", text(user.company));
    add(o, "notes", text(user.notes));
    add(o, "pin", text(user.pin));
    add(o, "telno", text(user.telno));
    add(o, "email", text(user.email));
    add(o, "cur_position", mdbp_uid_to_json_obj(user.cur_position));
    add(o, "apb_attempts", json_object_new_int(user.apb_attempts));
    add(o, "last_move", json_object_new_int64(user.last_move));
    add(o, "temp_start", json_object_new_int64(user.temp_start));
    add(o, "temp_stop", json_object_new_int64(user.temp_stop));
    // The array is attached while still empty, so the user object owns it from the start; the loop
    // fills it through the borrowed pointer. The groups below work the same way.
    json_object *badges = json_object_new_array();
    add(o, "badges", badges);
    for (const UserBadge &badge : user.badges) {
        json_object *b = id_object(badge.id);
        add(b, "code", text(badge.code));
        json_object_array_add(badges, b);
    }
    json_object *groups = json_object_new_array();
    add(o, "groups", groups);
    for (const UserGroup &group : user.groups) {
        json_object *g = id_object(group.id);
        add(g, "name", text(group.name));
        json_object_array_add(groups, g);
    }
    // An empty read (id 0) is no user: there is nothing to prove.
    add(o, "qr", text(user.id != 0 ? user_qr_make(user, may_create) : std::string()));
    return object.release();
}

json_object *people_badge_json(const BadgeRecord &badge) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    add(o, "id", mdbp_uid_to_json_obj(badge.id));
    add(o, "code", text(badge.code));
    add(o, "type", json_object_new_int(badge.type));
    add(o, "active", json_object_new_boolean(badge.active));
    // The holder is always written, also for a badge of nobody, where its id is 0. Clients can
    // thus read user.id without a check, and the parser demands the same nesting.
    add(o, "user", person(badge.user, badge.user_title, badge.user_firstname, badge.user_lastname));
    return o;
}

json_object *people_group_json(const GroupRecord &group) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    add(o, "id", mdbp_uid_to_json_obj(group.id));
    add(o, "name", text(group.name));
    add(o, "apb_type", json_object_new_int(group.apb_type));
    add(o, "apb_enabled", json_object_new_boolean(group.apb_enabled));
    add(o, "apb_retries", json_object_new_int(group.apb_retries));
    add(o, "apb_retry_time", json_object_new_int64(group.apb_retry_time));
    add(o, "apb_blanking_time", json_object_new_int64(group.apb_blanking_time));
    add(o, "apb_reset_time", json_object_new_int64(group.apb_reset_time));
    add(o, "apb_strict_zone_check", json_object_new_boolean(group.apb_strict_zone_check));
    add(o, "max_members", json_object_new_int(group.max_members));
    add(o, "portal_access", json_object_new_boolean(group.portal_access));
    // Members, zones and schedules are written as arrays even when empty, which the parser needs
    // when a client sends the object back in an update.
    json_object *users = json_object_new_array();
    add(o, "users", users);
    for (const GroupMember &m : group.users)
        json_object_array_add(users, person(m.id, m.title, m.firstname, m.lastname));
    json_object *zones = json_object_new_array();
    add(o, "zones", zones);
    for (const GroupZone &z : group.zones) {
        json_object *zone = id_object(z.id);
        add(zone, "name", text(z.name));
        json_object_array_add(zones, zone);
    }
    json_object *schedules = json_object_new_array();
    add(o, "schedules", schedules);
    for (const GroupSchedule &s : group.schedules) {
        json_object *schedule = id_object(s.id);
        add(schedule, "name", text(s.name));
        add(schedule, "allowed", json_object_new_boolean(s.allowed));
        json_object_array_add(schedules, schedule);
    }
    return o;
}

json_object *people_user_config_json(const UserConfigRecord &config) {
    json_object *o = json_object_new_object();
    if (o == nullptr)
        return nullptr;
    add(o, "autopurge", json_object_new_boolean(config.autopurge));
    add(o, "easyui", json_object_new_boolean(config.easyui));
    return o;
}

// The record is reset first, so nothing of an earlier use survives. On an error it may be partly
// filled and must not be used. The password travels apart from the record because it arrives in
// plain form.
int people_parse_user(json_object *body, bool with_id, UserRecord &user, std::string &password) {
    user = UserRecord{};
    password.clear();
    if (!has_all(body, {"title", "firstname", "lastname", "company", "notes", "pin", "telno", "email", "cur_position",
                        "temp_start", "temp_stop", "badges", "groups"}) ||
        (with_id && member(body, "id") == nullptr))
        return API_ERR_MISSING_PARAMETER;
    json_object *badges = array_of(body, "badges");
    json_object *groups = array_of(body, "groups");
    // A key that is present but holds no array gets the same code as a missing one.
    if (badges == nullptr || groups == nullptr)
        return API_ERR_MISSING_PARAMETER;
    if (with_id)
        user.id = read_uid(body, "id");
    user.title = read_int(body, "title");
    user.firstname = read_text(body, "firstname", kDbNameMax);
    user.lastname = read_text(body, "lastname", kDbNameMax);
    user.company = read_text(body, "company", kDbNameMax);
    user.notes = read_text(body, "notes", kDbNotesMax);
    user.pin = read_text(body, "pin", kDbPinMax);
    user.telno = read_text(body, "telno", kDbNameMax);
    user.email = read_text(body, "email", kDbEmailMax);
    user.cur_position = read_uid(body, "cur_position");
    user.temp_start = read_int64(body, "temp_start");
    user.temp_stop = read_int64(body, "temp_stop");
    for (std::size_t i = 0; i < json_object_array_length(badges); ++i) {
        json_object *badge = json_object_array_get_idx(badges, i);
        if (!has_all(badge, {"id", "code"})) {
            tul_log_warning("USER", "Missing parameter in user badge %d\n", static_cast<int>(i));
            return API_ERR_MISSING_PARAMETER;
        }
        // The code is read with a wide limit of 1024 and cut to the real one only after trimming.
        // Cutting first would let leading blanks use up the space of the code itself.
        user.badges.push_back({read_uid(badge, "id"), people_badge_code(read_text(badge, "code", 1024))});
    }
    for (std::size_t i = 0; i < json_object_array_length(groups); ++i) {
        json_object *group = json_object_array_get_idx(groups, i);
        if (!has_all(group, {"id"})) {
            tul_log_warning("USER", "Missing parameter in user group %d\n", static_cast<int>(i));
            return API_ERR_MISSING_PARAMETER;
        }
        // Just the id counts in a request; the name stays empty even if the client sent one.
        user.groups.push_back({read_uid(group, "id"), {}});
    }
    // Optional, unlike the keys above: without it the call still succeeds and password stays "",
    // so the caller can tell that none was sent.
    if (json_object *plain = member(body, "password"); plain != nullptr && json_object_get_string(plain) != nullptr)
        password = json_object_get_string(plain);
    return API_OK;
}

int people_parse_badge(json_object *body, bool with_id, BadgeRecord &badge) {
    badge = BadgeRecord{};
    // The order matters: the first check proves that "user" exists before the last one looks
    // inside it. A badge without a holder still needs the object, as in {"id": 0}.
    if (!has_all(body, {"code", "type", "active", "user"}) || (with_id && member(body, "id") == nullptr) ||
        !has_all(member(body, "user"), {"id"}))
        return API_ERR_MISSING_PARAMETER;
    if (with_id)
        badge.id = read_uid(body, "id");
    badge.code = people_badge_code(read_text(body, "code", 1024));
    badge.type = read_int(body, "type");
    badge.active = read_bool(body, "active");
    badge.user = read_uid(member(body, "user"), "id");
    return API_OK;
}

// Checks the form of the body only; whether the members fit into max_members is decided by the
// caller.
int people_parse_group(json_object *body, bool with_id, GroupRecord &group) {
    group = GroupRecord{};
    if (!has_all(body, {"name", "apb_type", "apb_enabled", "apb_retries", "apb_retry_time", "apb_blanking_time",
                        "apb_reset_time", "apb_strict_zone_check", "max_members", "portal_access", "users", "zones",
                        "schedules"}) ||
        (with_id && member(body, "id") == nullptr))
        return API_ERR_MISSING_PARAMETER;
    json_object *users = array_of(body, "users");
    json_object *zones = array_of(body, "zones");
    json_object *schedules = array_of(body, "schedules");
    if (users == nullptr || zones == nullptr || schedules == nullptr)
        return API_ERR_MISSING_PARAMETER;
    if (with_id)
        group.id = read_uid(body, "id");
    group.name = read_text(body, "name", kDbNameMax);
    group.apb_type = read_int(body, "apb_type");
    group.apb_enabled = read_bool(body, "apb_enabled");
    group.apb_retries = read_int(body, "apb_retries");
    group.apb_retry_time = read_int64(body, "apb_retry_time");
    group.apb_blanking_time = read_int64(body, "apb_blanking_time");
    group.apb_reset_time = read_int64(body, "apb_reset_time");
    group.apb_strict_zone_check = read_bool(body, "apb_strict_zone_check");
    group.max_members = read_int(body, "max_members");
    group.portal_access = read_bool(body, "portal_access");
    for (std::size_t i = 0; i < json_object_array_length(users); ++i) {
        json_object *u = json_object_array_get_idx(users, i);
        if (!has_all(u, {"id"}))
            return API_ERR_MISSING_PARAMETER;
        // The title is set to -1 and the names are left empty, as a request links members by id
        // alone.
        group.users.push_back({read_uid(u, "id"), -1, {}, {}});
    }
    for (std::size_t i = 0; i < json_object_array_length(zones); ++i) {
        json_object *z = json_object_array_get_idx(zones, i);
        if (!has_all(z, {"id"}))
            return API_ERR_MISSING_PARAMETER;
        group.zones.push_back({read_uid(z, "id"), {}});
    }
    for (std::size_t i = 0; i < json_object_array_length(schedules); ++i) {
        json_object *s = json_object_array_get_idx(schedules, i);
        if (!has_all(s, {"id", "allowed"}))
            return API_ERR_MISSING_PARAMETER;
        // Both keys are required here, since allowed belongs to the link between group and
        // schedule and not to the schedule itself.
        group.schedules.push_back({read_uid(s, "id"), read_bool(s, "allowed"), {}});
    }
    return API_OK;
}

// Unlike the parsers above, this one does not reset the record: after an error config still holds
// what the caller put there.
int people_parse_user_config(json_object *body, UserConfigRecord &config) {
    if (!has_all(body, {"autopurge", "easyui"}))
        return API_ERR_MISSING_PARAMETER;
    config.autopurge = read_bool(body, "autopurge");
    config.easyui = read_bool(body, "easyui");
    return API_OK;
}
