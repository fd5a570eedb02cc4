#pragma once

// Reading the keys of request bodies and writing answer objects, the same
// way for every entity.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace api_json {

// The value of a key of an object; null when there is none.
json_object *member(json_object *object, const char *key);

// Each reader is false when the key is absent, null or of another type.
// Texts are cut to limit bytes.
bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out);
bool read_int64(json_object *object, const char *key, std::int64_t &out);
bool read_int32(json_object *object, const char *key, std::int32_t &out);
bool read_bool(json_object *object, const char *key, bool &out);
// Ids as decimal text or number, as the API writes them.
bool read_id(json_object *object, const char *key, std::int64_t &out);

void add_id(json_object *object, const char *key, std::int64_t id);
void add_text(json_object *object, const char *key, const std::string &text);
void add_int(json_object *object, const char *key, std::int64_t value);
void add_bool(json_object *object, const char *key, bool value);

} // namespace api_json
