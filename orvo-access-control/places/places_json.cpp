#include "places_json.h"

#include <libmdbp/uid.h>

#include <limits>

namespace places {

namespace {

json_object *member(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

} // namespace

bool read_text(json_object *object, const char *key, std::size_t limit, std::string &out) {
    json_object *value = member(object, key);
    if (value == nullptr || !json_object_is_type(value, json_type_string))
        return false;
    out.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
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
    json_object_object_add(object, key, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

int page_code(DbPage page) {
    switch (page) {
    case DbPage::ok:
        return API_OK;
    case DbPage::invalid_page:
        return API_ERR_BAD_PARAMETER;
    case DbPage::invalid_sort:
        return API_ERR_MISSING_PARAMETER;
    case DbPage::failed:
        break;
    }
    return API_ERR_DATABASE;
}

void answer(tul_serv_res *res, int code, tul::JsonPtr object) {
    if (code != API_OK || !object) {
        api_set_error(res, code != API_OK ? code : API_ERR_DATABASE);
        return;
    }
    json_object_put(res->json);
    res->json = object.release();
}

} // namespace places
