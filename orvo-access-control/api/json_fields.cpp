/*
 * Reads single typed fields out of a JSON object and adds fields to one. The readers go through
 * member and answer false for an absent key, JSON null or a type they do not take; out is then
 * unchanged, so a default set beforehand survives. Types are not converted into each other, except
 * that an id may come as number or text. The add functions create a value and hand its reference
 * to the object.
 */
#include "json_fields.h"

#include "db/records.h"

#include <libmdbp/uid.h>

#include <limits>

namespace api_json {

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_string))
        return false;
    out.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
    // Fitting the text to the limit does not fail the read: the answer is true either way.
    db_fit_text(out, limit);
    return true;
}

bool read_int64(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

bool read_int32(json_object *object, const char *key, std::int32_t &out) {
    std::int64_t wide = 0;
    // The range is tested on the 64-bit value, as the cast below could not keep one outside it:
    // 2147483647 passes, 2147483648 answers false.
    if (!read_int64(object, key, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

bool read_bool(json_object *object, const char *key, bool &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_boolean))
        return false;
    out = json_object_get_boolean(value) != 0;
    return true;
}

bool read_id(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = member(object, key);
    if (value == nullptr ||
        !(json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_string)))
        return false;
    out = mdbp_json_obj_to_uid(value);
    return true;
}

void add_id(json_object *object, const char *key, std::int64_t id) {
    json_object_object_add(object, key, mdbp_uid_to_json_obj(id));
}

void add_text(json_object *object, const char *key, const std::string &text) {
    // The size is passed along, so an embedded NUL does not end the text early.
    json_object_object_add(object, key, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

void add_int(json_object *object, const char *key, std::int64_t value) {
    json_object_object_add(object, key, json_object_new_int64(value));
}

void add_bool(json_object *object, const char *key, bool value) {
    json_object_object_add(object, key, json_object_new_boolean(value ? 1 : 0));
}

} // namespace api_json
