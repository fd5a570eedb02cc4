#pragma once

// The field reads and writes that are the controller's own: texts cut to
// their column's limit, ids as the database's uids. The generic reads and
// writes are tul::json's.
#include <libtul/json_access.hpp>

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace api_fields {

// False when the key is absent, null or of another type. The text is cut to
// limit bytes.
bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out);
// Ids as decimal text or number, as the API writes them.
bool read_id(json_object *object, const char *key, std::int64_t &out);
void add_id(json_object *object, const char *key, std::int64_t id);

} // namespace api_fields
