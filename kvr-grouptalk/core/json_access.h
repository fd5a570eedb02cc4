#pragma once

// Reading the daemon's JSON documents (stores, system topic requests).

#include <json-c/json.h>

#include <string_view>

// The member, or nullptr when the key is absent.
inline json_object *member_of(json_object *object, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// The value's text with its exact length (embedded NULs included).
inline std::string_view text_of(json_object *value) {
    const char *text = json_object_get_string(value);
    return text != nullptr ? std::string_view(text, static_cast<size_t>(json_object_get_string_len(value)))
                           : std::string_view();
}
