#pragma once

// Typed reads of JSON object members and the small writes every answer
// makes. Header-only, so the daemons that do not link libtul (the database
// daemon, the messaging daemon) use the same reads through tul_handles.
// Each reader is false when the key is absent or holds another type (null
// included), so a caller can report the message as malformed.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tul::json {

// The member of an object; null when the value is no object or has no such key.
inline json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

// The value's text with its exact length (embedded NULs included).
inline std::string_view text_of(json_object *value) {
    const char *text = json_object_get_string(value);
    return text != nullptr ? std::string_view(text, static_cast<std::size_t>(json_object_get_string_len(value)))
                           : std::string_view();
}

inline bool read_text(json_object *object, const char *key, std::string &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_string))
        return false;
    out.assign(text_of(value));
    return true;
}

inline bool read_int64(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_int))
        return false;
    out = json_object_get_int64(value);
    return true;
}

// False also for a number outside the 32-bit range.
inline bool read_int32(json_object *object, const char *key, std::int32_t &out) {
    std::int64_t wide = 0;
    if (!read_int64(object, key, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

inline bool read_bool(json_object *object, const char *key, bool &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_boolean))
        return false;
    out = json_object_get_boolean(value) != 0;
    return true;
}

// The object takes the reference of value.
inline void put(json_object *object, const char *key, json_object *value) {
    json_object_object_add(object, key, value);
}

inline void add_text(json_object *object, const char *key, std::string_view text) {
    put(object, key, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

inline void add_int(json_object *object, const char *key, std::int64_t value) {
    put(object, key, json_object_new_int64(value));
}

inline void add_bool(json_object *object, const char *key, bool value) {
    put(object, key, json_object_new_boolean(value ? 1 : 0));
}

} // namespace tul::json

namespace tul {

// Seconds to milliseconds, saturating: time windows arrive from clients and
// peers, and a window reaching past the range of stored times still means
// "everything up to there".
constexpr std::int64_t seconds_to_ms_saturating(std::int64_t seconds) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > limit)
        return std::numeric_limits<std::int64_t>::max();
    if (seconds < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

} // namespace tul
