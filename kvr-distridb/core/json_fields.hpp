#pragma once

// Typed reads of JSON object members: false when the key is missing or
// holds another type, so a caller can report the message as malformed.
#include <json-c/json.h>

#include <cstdint>
#include <string>

namespace distridb {

inline json_object *json_member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!json_object_is_type(object, json_type_object) || !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

inline bool json_text(json_object *object, const char *key, std::string &out) {
    json_object *value = json_member(object, key);
    if (!json_object_is_type(value, json_type_string))
        return false;
    out.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
    return true;
}

inline bool json_int64(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = json_member(object, key);
    if (!json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

inline void json_put(json_object *object, const char *key, json_object *value) {
    json_object_object_add(object, key, value);
}

} // namespace distridb
