// Field reads and writes of the controller's own: texts cut to their
// column's limit, ids as database uids.
#include "api_fields.h"

#include "db/records.h"

#include <libmdbp/uid.h>

namespace api_fields {

bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out) {
    if (!tul::json::read_text(object, key, out))
        return false;
    db_fit_text(out, limit);
    return true;
}

bool read_id(json_object *object, const char *key, std::int64_t &out) {
    json_object *value = tul::json::member(object, key);
    if (value == nullptr ||
        !(json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_string)))
        return false;
    out = mdbp_json_obj_to_uid(value);
    return true;
}

void add_id(json_object *object, const char *key, std::int64_t id) {
    tul::json::put(object, key, mdbp_uid_to_json_obj(id));
}

} // namespace api_fields
